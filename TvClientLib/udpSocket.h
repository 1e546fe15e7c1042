// Connected UDP client, used for the network time query.
#pragma once

#include <cstdint>
#include <string>

#include "Deadline.h"

class udpSocket {
  public:
    udpSocket() = default;
    virtual ~udpSocket();
    udpSocket(const udpSocket&) = delete;
    udpSocket& operator=(const udpSocket&) = delete;

    // Host must be a dotted-quad IPv4 address; names are not looked up. 1 or -1.
    virtual int connect(const std::string& host, unsigned port);
    // Sends in pieces of at most 1000 bytes; 1 when every byte went out, -1 otherwise.
    virtual int send(const void* data, unsigned length, unsigned timeoutMs);
    // One datagram of at most capacity bytes; its size, or -1 on time-out, error or empty datagram.
    virtual int receive(void* buffer, unsigned capacity, unsigned timeoutMs);
    virtual int close();

    // The deadline of the operation the query serves: send and receive end by it as well as by
    // their own limits.
    void setDeadline(const tavex::Deadline& deadline) { operationDeadline = deadline; }

    // A descriptor that, once readable, ends a receive at once with an error ("cancelled");
    // -1 for none. Not owned.
    void setCancelFd(int cancel) { cancelFd = cancel; }

    // Why the last failed connect, send or receive failed, in one line; empty until one fails.
    const std::string& lastError() const { return error; }

    static constexpr unsigned kPieceBytes = 1000;

  protected:
    tavex::Deadline operationDeadline;
    int fd = -1;
    std::string host;
    uint32_t port = 0;
    std::string error;
    int cancelFd = -1;
};
