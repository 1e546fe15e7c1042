#include "sslSocket.h"

#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

using tavex::waitFor;

namespace {
constexpr char kPersonalisation[] = "ssl_client1";

// The key-exchange groups in the order offered. The library leads with its largest curve
// (secp521r1), whose key exchange costs several milliseconds on each side, and puts x25519
// twelfth, where a gateway on mbedTLS 2.28 never sees it (it reads 11 groups of the list). A
// gateway that follows the client's order now takes x25519 or secp256r1; every other group the
// library knows still follows, so an old gateway that knows only those finds one.
const mbedtls_ecp_group_id* offeredGroups() {
    static const std::vector<mbedtls_ecp_group_id> groups = [] {
        const mbedtls_ecp_group_id fast[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1};
        std::vector<mbedtls_ecp_group_id> known;
        for (const mbedtls_ecp_group_id* g = mbedtls_ecp_grp_id_list(); *g != MBEDTLS_ECP_DP_NONE;
             ++g)
            known.push_back(*g);
        std::vector<mbedtls_ecp_group_id> out;
        for (mbedtls_ecp_group_id g : fast)
            if (std::find(known.begin(), known.end(), g) != known.end()) out.push_back(g);
        for (mbedtls_ecp_group_id g : known)
            if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
        out.push_back(MBEDTLS_ECP_DP_NONE);
        return out;
    }();
    return groups.data();
}

// The signature hashes (TLS 1.2) in the order offered: the library's own set, SHA-256 first, the
// hash that matches the common P-256 and RSA-2048 gateway keys.
const int kSignatureHashes[] = {MBEDTLS_MD_SHA256, MBEDTLS_MD_SHA384, MBEDTLS_MD_SHA512,
                                MBEDTLS_MD_SHA224, MBEDTLS_MD_NONE};
}  // namespace

sslSocket::sslSocket() {
    std::memset(&ssl, 0, sizeof ssl);
    std::memset(&conf, 0, sizeof conf);
    std::memset(&entropy, 0, sizeof entropy);
    std::memset(&drbg, 0, sizeof drbg);
    std::memset(&chain, 0, sizeof chain);
}

sslSocket::~sslSocket() {
    sslSocket::close();
}

int sslSocket::bioSend(void* ctx, const unsigned char* buf, size_t len) {
    auto* self = static_cast<sslSocket*>(ctx);
    for (;;) {
        // With nothing left, one look without waiting.
        int ready = waitFor(self->serverFd, POLLOUT, static_cast<int>(self->writeUntil.leftMs()));
        if (ready == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
        if (ready < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
        ssize_t n = ::send(self->serverFd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (self->writeUntil.passed()) return MBEDTLS_ERR_SSL_TIMEOUT;
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return MBEDTLS_ERR_NET_CONN_RESET;
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
}

int sslSocket::bioRecvTimeout(void* ctx, unsigned char* buf, size_t len, uint32_t /*timeoutMs*/) {
    auto* self = static_cast<sslSocket*>(ctx);
    for (;;) {
        // With nothing left, one look without waiting.
        int ready = waitFor(self->serverFd, POLLIN, static_cast<int>(self->readUntil.leftMs()));
        if (ready == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
        if (ready < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
        ssize_t n = ::recv(self->serverFd, buf, len, MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);  // 0: the peer closed
        if (errno == EAGAIN || errno == EINTR) {
            if (self->readUntil.passed()) return MBEDTLS_ERR_SSL_TIMEOUT;
            continue;
        }
        if (errno == ECONNRESET || errno == EPIPE) return MBEDTLS_ERR_NET_CONN_RESET;
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

std::string sslSocket::tlsErrorText(int code) {
    char text[160] = {};
    mbedtls_strerror(code, text, sizeof text);
    return text[0] ? std::string(text) : "TLS error " + std::to_string(code);
}

void sslSocket::requirePeer(std::string hostName) {
    verifyPeer = true;
    verifyName = std::move(hostName);
}

bool sslSocket::loadAuthorities(std::string& why) {
    // Where the distributions keep their bundle (Debian and Arch; Fedora; openSUSE; Alpine),
    // after the variables the other TLS libraries honour.
    static const char* const kBundles[] = {"/etc/ssl/certs/ca-certificates.crt",
                                           "/etc/pki/tls/certs/ca-bundle.crt",
                                           "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    // A bundle may hold a certificate the library cannot read: the others still count.
    auto loaded = [this] { return chain.raw.p != nullptr; };
    if ((file && *file) || (dir && *dir)) {
        if (file && *file) mbedtls_x509_crt_parse_file(&chain, file);
        if (dir && *dir) mbedtls_x509_crt_parse_path(&chain, dir);
    } else {
        for (const char* bundle : kBundles) {
            if (::access(bundle, R_OK) != 0) continue;
            mbedtls_x509_crt_parse_file(&chain, bundle);
            if (loaded()) break;
        }
        if (!loaded()) mbedtls_x509_crt_parse_path(&chain, "/etc/ssl/certs");
    }
    if (!loaded()) why = "no certificate authorities could be read";
    return loaded();
}

int sslSocket::connect(const std::string& h, unsigned p) {
    sslSocket::close();  // a second connect must not leak the first session's contexts
    host = h;
    port = p;
    error.clear();
    handshakeFailed = false;
    peerSha256.clear();
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_x509_crt_init(&chain);
    contextsReady = true;

    auto fail = [this](std::string why) {
        setError(std::move(why));
        close();
        return -1;
    };
    int ret = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                    reinterpret_cast<const unsigned char*>(kPersonalisation),
                                    sizeof kPersonalisation - 1);
    if (ret != 0) return fail(tlsErrorText(ret));
    std::string why;
    if (verifyPeer && !loadAuthorities(why)) return fail(why);
    serverFd = tavex::connectBounded(host, port, kConnectLimitMs, false, &why, operationDeadline);
    if (serverFd < 0) return fail(why);
    // The handshake writes several small records in a row; without this each waits for the
    // peer's delayed acknowledgement of the one before (some 40 ms a time).
    int one = 1;
    ::setsockopt(serverFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ret = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) return fail(tlsErrorText(ret));
    mbedtls_ssl_conf_authmode(&conf,
                              verifyPeer ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_ca_chain(&conf, &chain, nullptr);
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
    mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_curves(&conf, offeredGroups());
    mbedtls_ssl_conf_sig_hashes(&conf, kSignatureHashes);
    ret = mbedtls_ssl_setup(&ssl, &conf);
    if (ret != 0) return fail(tlsErrorText(ret));
    if (verifyPeer) {
        ret = mbedtls_ssl_set_hostname(&ssl, verifyName.c_str());
        if (ret != 0) return fail(tlsErrorText(ret));
    }
    mbedtls_ssl_set_bio(&ssl, this, bioSend, nullptr, bioRecvTimeout);

    // One end for the whole handshake: every socket read and write inside it, however many
    // the peer's pace makes, waits only for what is left of it.
    handshakeFailed = true;  // from here on, a failure is the handshake's
    const tavex::Deadline handshakeUntil =
        tavex::Deadline::in(kHandshakeLimitMs).earlier(operationDeadline);
    readUntil = writeUntil = handshakeUntil;
    auto outOfTime = [&] {
        return operationDeadline.passed() ? std::string(tavex::kOperationOutOfTime)
                                          : tavex::timedOutText(kHandshakeLimitMs);
    };
    while (ssl.state != MBEDTLS_SSL_HANDSHAKE_OVER) {
        if (handshakeUntil.passed()) return fail(outOfTime());
        ret = mbedtls_ssl_handshake_step(&ssl);
        if (ret == MBEDTLS_ERR_SSL_TIMEOUT) return fail(outOfTime());
        if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
            char flags[256] = {};
            mbedtls_x509_crt_verify_info(flags, sizeof flags, "",
                                         mbedtls_ssl_get_verify_result(&ssl));
            std::string text = flags;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            for (char& c : text)
                if (c == '\n') c = ';';
            return fail("the peer's certificate was not accepted: " + text);
        }
        if (ret != 0 && ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            return fail(tlsErrorText(ret));
        }
    }
    // Unverified, the result is read only for a hard failure (verified, it is 0 by now).
    if (static_cast<int>(mbedtls_ssl_get_verify_result(&ssl)) < 0) {
        return fail("the peer's certificate could not be read");
    }
    handshakeFailed = false;
    // Kept for the caller, who may know this gateway's certificate from before.
    if (const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl); peer && peer->raw.p) {
        unsigned char digest[32];
        if (mbedtls_sha256_ret(peer->raw.p, peer->raw.len, digest, 0) == 0) {
            static constexpr char kHex[] = "0123456789abcdef";
            for (unsigned char b : digest) {
                peerSha256 += kHex[b >> 4];
                peerSha256 += kHex[b & 0x0f];
            }
        }
    }
    return 1;
}

int sslSocket::send(const void* data, unsigned length, unsigned timeoutMs) {
    if (serverFd < 0) {
        setError("not connected");
        return -1;
    }
    const unsigned limit = timeoutMs ? timeoutMs : kDefaultWriteLimitMs;
    writeUntil = tavex::Deadline::in(limit).earlier(operationDeadline);
    // A renegotiation the peer asks for in between reads within the same limit.
    readUntil = writeUntil;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    unsigned sent = 0;
    while (sent < length) {
        int n = mbedtls_ssl_write(&ssl, bytes + sent, length - sent);
        if ((n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) &&
            !writeUntil.passed())
            continue;
        if (n < 1) {
            setError(n == MBEDTLS_ERR_SSL_TIMEOUT || n == MBEDTLS_ERR_SSL_WANT_READ ||
                             n == MBEDTLS_ERR_SSL_WANT_WRITE
                         ? timeoutText(limit)
                         : tlsErrorText(n));
            return sent ? static_cast<int>(sent) : -1;
        }
        sent += static_cast<unsigned>(n);
    }
    return static_cast<int>(sent);
}

int sslSocket::receive(void* buffer, unsigned capacity, bool /*waitAll*/, unsigned timeoutMs) {
    if (serverFd < 0) {
        setError("not connected");
        return -1;
    }
    if (capacity == 0) return 0;
    // One end for every socket read of this receive: a record whose bytes come one at a time
    // is cut off there, not waited for byte by byte. What came of it so far stays with the
    // library for the next receive.
    readUntil = tavex::Deadline::in(timeoutMs).earlier(operationDeadline);
    // A renegotiation the peer asks for in between may write.
    writeUntil = tavex::Deadline::in(kDefaultWriteLimitMs).earlier(readUntil);
    for (;;) {
        int n = mbedtls_ssl_read(&ssl, static_cast<unsigned char*>(buffer), capacity);
        if (n > 0) return n;
        if (n == MBEDTLS_ERR_SSL_TIMEOUT) {
            setError(timeoutText(timeoutMs));
            return 0;
        }
        if (n != MBEDTLS_ERR_SSL_WANT_READ && n != MBEDTLS_ERR_SSL_WANT_WRITE) {
            // Orderly close, reset or a TLS error.
            setError(n == 0 ? "the peer closed the connection" : tlsErrorText(n));
            return -1;
        }
        if (readUntil.passed()) {
            setError(timeoutText(timeoutMs));
            return 0;
        }
    }
}

void sslSocket::freeContexts() {
    if (!contextsReady) return;
    mbedtls_x509_crt_free(&chain);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    contextsReady = false;
}

int sslSocket::close() {
    freeContexts();
    if (serverFd >= 0) {
        ::shutdown(serverFd, SHUT_RDWR);
        ::close(serverFd);
        serverFd = -1;
    }
    return 1;
}
