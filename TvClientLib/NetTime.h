// One SNTP exchange with the gateway's time service: a 48-byte client request (NTP version 3),
// one 48-byte answer, whose transmit seconds become Unix time. One attempt, no retry.
#pragma once

#include <cstdint>

#include "Deadline.h"

class udpSocket;

class NetTime {
  public:
    static constexpr uint32_t kEpochOffset = 2208988800u;  // 1900-01-01 to 1970-01-01
    static constexpr unsigned kTimeoutMs = 3000;

    // True with the server's time in seconds when a full answer arrived within the limit;
    // seconds is left untouched otherwise. host must be a dotted-quad address.
    bool GetNetTime(const char* host, unsigned port, uint32_t& seconds);
    // A descriptor that, once readable, ends the wait for the answer at once (see udpSocket).
    void setCancelFd(int cancel) { cancelFd = cancel; }
    // The operation's deadline: the query ends by it even when the answer would still be due.
    void setDeadline(const tavex::Deadline& deadline) { operationDeadline = deadline; }
    bool send_packet(udpSocket* socket);

    // The request for a device clock reading of unixSeconds and milliseconds.
    static void buildRequest(uint8_t packet[48], uint32_t unixSeconds, uint32_t milliseconds);
    // Unix seconds from the transmit seconds of an answer (modulo 2^32, so past 2036 too).
    static uint32_t unixSecondsFromAnswer(const uint8_t answer[48]);

  private:
    int cancelFd = -1;
    tavex::Deadline operationDeadline;
};
