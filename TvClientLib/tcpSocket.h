// Plain TCP client with a bounded connect and time-limited send and receive loops.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "Deadline.h"

class tcpSocket {
  public:
    tcpSocket() = default;
    virtual ~tcpSocket();
    tcpSocket(const tcpSocket&) = delete;
    tcpSocket& operator=(const tcpSocket&) = delete;

    // 1 when connected within the connect limit, -1 otherwise (the socket is then closed).
    virtual int connect(const std::string& host, unsigned port);
    // Bytes sent (possibly short when the time ran out), or -1 when nothing could be sent.
    virtual int send(const void* data, unsigned length, unsigned timeoutMs);
    // Bytes received; 0 when the time ran out before any byte; -1 on error or when the peer
    // closed before sending anything. With waitAll false it returns after the first read.
    virtual int receive(void* buffer, unsigned capacity, bool waitAll, unsigned timeoutMs);
    virtual int close();

    int BaseConnect(std::string host, unsigned port, bool unused);

    // The deadline of the operation this transport serves: from now on every wait (the name
    // look-up, the connect, each send and receive) ends by it as well as by its own limit. An
    // unset deadline leaves the own limits alone.
    void setDeadline(const tavex::Deadline& deadline) { operationDeadline = deadline; }
    const tavex::Deadline& deadline() const { return operationDeadline; }

    // Why the last failed connect, send or receive failed, in one line of ASCII (the system's
    // error text, a time-out, or the TLS library's text); empty until something fails. A
    // successful connect clears it.
    const std::string& lastError() const { return error; }

    static constexpr int kConnectLimitMs = 3000;
    static constexpr int kResolveLimitMs = 3000;  // longest wait for a host name's address
    static constexpr int kReceiveBufferBytes = 1500;

  protected:
    void setError(std::string text) { error = std::move(text); }
    // What a wait of limitMs that ran out is called: its own limit, or the operation's.
    std::string timeoutText(unsigned limitMs) const;

    tavex::Deadline operationDeadline;
    int fd = -1;
    std::string host;
    uint32_t port = 0;
    std::string error;
};

namespace tavex {
// Resolves an IPv4 host: a dotted quad without a lookup, a name with the system resolver within
// limitMs. False when it cannot, with the reason in *why when given.
bool resolveIpv4(const std::string& host, uint32_t& addressNetworkOrder, std::string* why = nullptr,
                 unsigned limitMs = tcpSocket::kResolveLimitMs);
// Non-blocking connect: the name look-up within kResolveLimitMs and the connect within limitMs,
// both cut to what is left of `deadline`; checks the socket error once writable.
// Returns the connected (blocking) descriptor, or -1 with the reason in *why when given.
int connectBounded(const std::string& host, unsigned port, int limitMs, bool smallReceiveBuffer,
                   std::string* why = nullptr, const Deadline& deadline = Deadline());
// The system's text for an error number (thread-safe).
std::string systemErrorText(int number);
// "timed out after N ms"
std::string timedOutText(unsigned limitMs);
// What a transport says when the operation's deadline, not its own limit, ended a wait.
constexpr const char* kOperationOutOfTime = "the operation ran out of time";
// Waits for readability (events POLLIN) or writability (POLLOUT) for at most timeoutMs.
// 1 ready, 0 timed out, -1 error.
int waitFor(int fd, short events, int timeoutMs);
}  // namespace tavex
