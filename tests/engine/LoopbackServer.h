// A one-connection TCP server on 127.0.0.1 and an ephemeral port, run on its own thread. The test
// hands it a script that talks to the accepted socket; the destructor joins the thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testutil {

inline int listenLoopback(unsigned short& port, int backlog = 4) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

inline void sendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

inline void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Reads what arrives until the peer has been quiet for quietMs (bounded by limitMs in all).
inline std::string readFor(int fd, int quietMs, int limitMs = 5000) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quietMs) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

class LoopbackServer {
public:
    using Script = std::function<void(int fd)>;

    explicit LoopbackServer(Script script) {
        listenFd_ = listenLoopback(port_);
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) return;  // nobody came: end anyway
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            ::close(fd);
        });
    }
    ~LoopbackServer() {
        thread_.join();
        ::close(listenFd_);
    }
    unsigned short port() const { return port_; }

private:
    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace testutil
