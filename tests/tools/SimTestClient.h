// Minimal clients for the simulator's tests: one TCP exchange, one TLS exchange (mbedTLS, any
// certificate accepted), one UDP exchange. Every call is bounded by its limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace simtest {

using testutil::connectLoopback;
using testutil::readFile;
using testutil::sendAll;

using Clock = std::chrono::steady_clock;

// What a read loop saw: the bytes, how many reads brought data, and how it ended.
struct Received {
    std::string bytes;
    int pieces = 0;
    bool closed = false;    // orderly end of stream
    bool reset = false;     // connection reset by the peer
    bool timedOut = false;  // still open when the limit or the quiet time ran out
};

// Reads until the peer closes, until `limitMs` in all, or until nothing came for `quietMs`
// (0: no quiet limit), or until `maxBytes` arrived.
inline Received readUntilClosed(int fd, int limitMs, int quietMs = 0, size_t maxBytes = 1 << 24) {
    Received r;
    auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    char buf[8192];
    while (r.bytes.size() < maxBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            break;
        }
        int wait = static_cast<int>(left.count());
        if (quietMs > 0 && quietMs < wait) wait = quietMs;
        pollfd p{fd, POLLIN, 0};
        int pr = ::poll(&p, 1, wait);
        if (pr == 0) {
            if (quietMs > 0) {
                r.timedOut = true;
                break;
            }
            continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            r.bytes.append(buf, static_cast<size_t>(n));
            ++r.pieces;
        } else {
            (n == 0 ? r.closed : r.reset) = true;
            break;
        }
    }
    return r;
}

// One plain request and everything that comes back.
inline Received httpExchange(uint16_t port, const std::string& request, int limitMs = 5000,
                             int quietMs = 0) {
    int fd = connectLoopback(port);
    if (fd < 0) return {};
    sendAll(fd, request);
    Received r = readUntilClosed(fd, limitMs, quietMs);
    ::close(fd);
    return r;
}

inline std::string get(const std::string& target, const std::string& host) {
    return "GET " + target +
           " HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\nHost: " + host +
           "\r\nUser-Agent: Tavex-HttpClient\r\n\r\n";
}

inline std::string bodyOf(const std::string& response) {
    size_t p = response.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : response.substr(p + 4);
}

inline std::string statusLine(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

// A TLS client that trusts anything: the simulator's certificate is made at its start.
class TlsClient {
  public:
    TlsClient() {
        mbedtls_net_init(&net_);
        mbedtls_ssl_init(&ssl_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_entropy_init(&entropy_);
    }
    ~TlsClient() {
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
        mbedtls_net_free(&net_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // maxMinor: 1 = TLS 1.0, 3 = TLS 1.2.
    bool connect(uint16_t port, int limitMs = 5000, int maxMinor = MBEDTLS_SSL_MINOR_VERSION_3) {
        net_.fd = connectLoopback(port);
        if (net_.fd < 0) return fail("connect failed");
        if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0 ||
            mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0)
            return fail("setup failed");
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3,
                                     MBEDTLS_SSL_MINOR_VERSION_1);
        mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, maxMinor);
        mbedtls_ssl_conf_read_timeout(&conf_, static_cast<uint32_t>(limitMs));
        if (groups) mbedtls_ssl_conf_curves(&conf_, groups);
        if (mbedtls_ssl_setup(&ssl_, &conf_) != 0) return fail("ssl setup failed");
        mbedtls_ssl_set_bio(&ssl_, this, sendTo, nullptr, receiveFrom);
        int rc = mbedtls_ssl_handshake(&ssl_);
        if (rc != 0) {
            char buf[128];
            mbedtls_strerror(rc, buf, sizeof buf);
            return fail(std::string("handshake: ") + buf);
        }
        return true;
    }

    std::string version() const { return mbedtls_ssl_get_version(&ssl_); }

    // The key-exchange groups to offer, ending in MBEDTLS_ECP_DP_NONE; null: the library's.
    const mbedtls_ecp_group_id* groups = nullptr;

    // The named group of the server's key exchange, from the handshake messages as they came
    // (before the peer's ChangeCipherSpec they are in the clear); 0 when there was none.
    unsigned keyExchangeGroup() const {
        std::string handshake;
        size_t at = 0;
        while (at + 5 <= seen_.size()) {
            const unsigned type = byteAt(seen_, at);
            const size_t length = byteAt(seen_, at + 3) << 8 | byteAt(seen_, at + 4);
            if (type == 20 || at + 5 + length > seen_.size()) break;  // ChangeCipherSpec
            if (type == 22) handshake.append(seen_, at + 5, length);
            at += 5 + length;
        }
        at = 0;
        while (at + 4 <= handshake.size()) {
            const unsigned type = byteAt(handshake, at);
            const size_t length = byteAt(handshake, at + 1) << 16 | byteAt(handshake, at + 2) << 8 |
                                  byteAt(handshake, at + 3);
            // ServerKeyExchange: curve type 3 (named curve), then the group.
            if (type == 12 && length >= 3 && at + 7 <= handshake.size() &&
                byteAt(handshake, at + 4) == 3)
                return byteAt(handshake, at + 5) << 8 | byteAt(handshake, at + 6);
            at += 4 + length;
        }
        return 0;
    }
    const std::string& error() const { return error_; }

    bool write(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            int rc =
                mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(bytes.data()) + off,
                                  bytes.size() - off);
            if (rc <= 0) return fail("write failed");
            off += static_cast<size_t>(rc);
        }
        return true;
    }

    // Reads until close_notify, end of stream, an error, or the read time-out of connect().
    Received readAll() {
        Received r;
        unsigned char buf[4096];
        for (;;) {
            int rc = mbedtls_ssl_read(&ssl_, buf, sizeof buf);
            if (rc > 0) {
                r.bytes.append(reinterpret_cast<char*>(buf), static_cast<size_t>(rc));
                ++r.pieces;
                continue;
            }
            if (rc == MBEDTLS_ERR_SSL_WANT_READ) continue;
            if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
                r.closed = true;
            else if (rc == MBEDTLS_ERR_SSL_TIMEOUT)
                r.timedOut = true;
            else
                r.reset = true;
            return r;
        }
    }

  private:
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }
    static unsigned byteAt(const std::string& s, size_t at) {
        return static_cast<unsigned char>(s[at]);
    }
    static int sendTo(void* self, const unsigned char* buf, size_t len) {
        return mbedtls_net_send(&static_cast<TlsClient*>(self)->net_, buf, len);
    }
    // Keeps what arrives while the handshake is under way.
    static int receiveFrom(void* self, unsigned char* buf, size_t len, uint32_t timeoutMs) {
        auto* client = static_cast<TlsClient*>(self);
        const int n = mbedtls_net_recv_timeout(&client->net_, buf, len, timeoutMs);
        if (n > 0 && client->ssl_.state != MBEDTLS_SSL_HANDSHAKE_OVER)
            client->seen_.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
        return n;
    }

    mbedtls_net_context net_;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config conf_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_entropy_context entropy_;
    std::string error_;
    std::string seen_;  // the server's bytes during the handshake
};

// One datagram out, the first one back (empty when none came within `waitMs`).
inline std::string udpExchange(uint16_t port, const std::string& datagram, int waitMs) {
    int fd = connectLoopback(port, SOCK_DGRAM);
    if (fd < 0) return {};
    ::send(fd, datagram.data(), datagram.size(), 0);
    std::string got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) == 1) {
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
}

}  // namespace simtest
