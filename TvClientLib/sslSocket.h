// TLS client over the transport interface of tcpSocket. Gateways use self-signed certificates,
// so by default the peer is not verified; old gateways may speak only TLS 1.0, so 1.0 to 1.2
// are offered. A service that must prove itself (requirePeer) is held to the authorities.
// Unlike a bare TLS session, every step is bounded: the connect by the TCP connect limit, the
// whole handshake by kHandshakeLimitMs, each receive by the caller's timeout and each send by
// its own, and all of them by the operation's deadline (setDeadline). A step's limit covers
// every socket read inside it: a record trickled a byte at a time cannot stretch it.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "tcpSocket.h"

class sslSocket : public tcpSocket {
  public:
    sslSocket();
    ~sslSocket() override;

    int connect(const std::string& host, unsigned port) override;
    // Writes the whole buffer within timeoutMs (3000 ms when 0); the count, or -1.
    int send(const void* data, unsigned length, unsigned timeoutMs) override;
    // One TLS read of up to capacity bytes within timeoutMs: the count, 0 when the time ran out,
    // -1 on error or when the peer closed. waitAll is not used: one record is one answer.
    int receive(void* buffer, unsigned capacity, bool waitAll, unsigned timeoutMs) override;
    int close() override;

    // From the next connect on, the peer must prove itself: its certificate must chain to one of
    // the system's authorities (SSL_CERT_FILE or SSL_CERT_DIR when set, else the distribution's
    // bundle) and name `hostName`; otherwise the handshake fails and nothing is sent.
    void requirePeer(std::string hostName);

    bool isConnected() const { return serverFd >= 0; }
    // After a failed connect: whether the TCP connection stood and the TLS handshake failed.
    bool failedInHandshake() const { return handshakeFailed; }
    // The SHA-256 of the peer's certificate (the leaf, DER) from the last handshake, as 64
    // lower-case hex digits; empty before one succeeded or when the peer sent none. It outlives
    // close(), so that it can be read after the exchange.
    const std::string& peerCertificateSha256() const { return peerSha256; }

    // The TLS library's text for one of its error codes.
    static std::string tlsErrorText(int code);

    static constexpr int kHandshakeLimitMs = 5000;
    static constexpr unsigned kDefaultWriteLimitMs = 3000;

  private:
    static int bioSend(void* ctx, const unsigned char* buf, size_t len);
    // Waits until readUntil, whatever wait the library asks for (it asks each socket read anew).
    static int bioRecvTimeout(void* ctx, unsigned char* buf, size_t len, uint32_t timeoutMs);
    void freeContexts();
    // The system's authorities into `chain`; false with the reason when none could be read.
    bool loadAuthorities(std::string& why);

    int serverFd = -1;
    bool contextsReady = false;
    bool handshakeFailed = false;
    bool verifyPeer = false;
    std::string verifyName;
    std::string peerSha256;
    tavex::Deadline writeUntil;  // when the step under way gives up writing
    tavex::Deadline readUntil;   // ... and reading
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt chain;  // trusted authorities: empty unless the peer must prove itself
};
