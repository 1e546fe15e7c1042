// Plain TCP client with a bounded connect and time-limited send and receive loops.
#pragma once

#include <cstdint>
#include <string>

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


    static constexpr int kConnectLimitMs = 3000;
    static constexpr int kResolveLimitMs = 3000;  // longest wait for a host name's address
    static constexpr int kReceiveBufferBytes = 1500;

  protected:
    int fd = -1;
    std::string host;
    uint32_t port = 0;
};

namespace tavex {
// Milliseconds of the time of day in a wrapping 32-bit counter; differences are taken mod 2^32.
uint32_t millisecondClock();
// Resolves an IPv4 host: a dotted quad without a lookup, a name with the system resolver within
// tcpSocket::kResolveLimitMs. False when it cannot.
bool resolveIpv4(const std::string& host, uint32_t& addressNetworkOrder);
// Non-blocking connect bounded by limitMs; checks the socket error once writable.
// Returns the connected (blocking) descriptor or -1.
int connectBounded(const std::string& host, unsigned port, int limitMs, bool smallReceiveBuffer);
// Waits for readability (events POLLIN) or writability (POLLOUT) for at most timeoutMs.
// 1 ready, 0 timed out, -1 error.
int waitFor(int fd, short events, int timeoutMs);
}  // namespace tavex
