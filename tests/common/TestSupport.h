// Small pieces the tests of every layer share: loopback sockets, bounded reads, fixture files.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace testutil {

// False in a static build, whose programs open no library at run time (cmake/NoDlopen.c): the
// desktop's services (GIO's scheme handlers, the keyring, NetworkManager's bus) are then absent.
inline bool opensLibraries() {
    void* self = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (self) ::dlclose(self);
    return self != nullptr;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A JSON fixture; null when the file is missing or not JSON (the parse error goes to `error`).
inline Json::Value loadJson(const std::string& path, std::string* error = nullptr) {
    std::string text = readFile(path);
    Json::Value root;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string why;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &why)) root = Json::Value();
    if (error) *error = why;
    return root;
}

// A JSON fixture from a test's fixture folder; a missing or broken file fails the test.
inline Json::Value loadFixture(const std::string& folder, const std::string& name) {
    std::string error;
    Json::Value root = loadJson(folder + "/" + name, &error);
    EXPECT_FALSE(root.isNull()) << name << ": " << error;
    return root;
}

// A UDP socket bound to 127.0.0.1 on an ephemeral port; -1 when it cannot be made.
inline int bindLoopbackUdp(unsigned short& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A listening socket on 127.0.0.1 and an ephemeral port; -1 when it cannot be made.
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

inline int connectLoopback(uint16_t port, int type = SOCK_STREAM) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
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

inline void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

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

}  // namespace testutil
