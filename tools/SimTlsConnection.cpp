/*
 * Server-side TLS over the non-blocking socket that SimConnection holds, driven by mbedTLS through
 * this class's own send and receive callbacks. handshake must succeed first: it seeds the
 * generator, parses the identity's PEM, configures TLS 1.0 to 1.2 and loops the handshake, turning
 * each WANT_READ or WANT_WRITE into a wait on the socket until the deadline. Until it sets ready_,
 * readSome and writeAll refuse to work. When trickleRecords has set a delay, bioSend keeps the
 * record bytes in held_, and writeAll passes them to drainTrickle, which puts them on the socket
 * one byte per pause. close sends a close_notify before the base class closes the socket.
 */
#include "SimTlsConnection.h"

#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace tavexsim {

namespace {

// Sends without blocking and without SIGPIPE, mapping errno to the codes mbedTLS expects from a
// send callback. A would-block or interrupted send becomes WANT_WRITE, so the caller waits and
// retries.
int sendNow(int fd, const unsigned char* buf, size_t len) {
    ssize_t n = ::send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A short count is allowed; mbedTLS sends the rest on its next call.
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// ctx is the connection itself, as registered with mbedtls_ssl_set_bio in handshake.
int bioRecv(void* ctx, unsigned char* buf, size_t len) {
    int fd = static_cast<SimTlsConnection*>(ctx)->fd();
    ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    // Zero, the peer's orderly close, is passed through unchanged for mbedTLS to interpret.
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

// x25519 and secp256r1, then every other group the library knows in its own order.
const mbedtls_ecp_group_id* fastFirstGroups() {
    // Built once, on first use, and kept for the rest of the run, because the TLS configuration
    // keeps this pointer instead of a copy of the list.
    static const std::vector<mbedtls_ecp_group_id> list = [] {
        std::vector<mbedtls_ecp_group_id> out;
        const mbedtls_ecp_group_id* all = mbedtls_ecp_grp_id_list();
        // A lead group is added only if the library's list contains it, so a build without x25519
        // simply starts with secp256r1.
        for (mbedtls_ecp_group_id lead : {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1})
            for (const mbedtls_ecp_group_id* g = all; *g != MBEDTLS_ECP_DP_NONE; ++g)
                if (*g == lead) out.push_back(lead);
        // The remaining groups follow in the library's order, skipping the leads already taken, so
        // no group appears twice.
        for (const mbedtls_ecp_group_id* g = all; *g != MBEDTLS_ECP_DP_NONE; ++g)
            if (std::find(out.begin(), out.end(), *g) == out.end()) out.push_back(*g);
        // mbedTLS reads the list up to this NONE terminator.
        out.push_back(MBEDTLS_ECP_DP_NONE);
        return out;
    }();
    return list.data();
}

std::string mbedError(int code) {
    char buf[160];
    // The text is cut to fit the 160-byte buffer.
    mbedtls_strerror(code, buf, sizeof buf);
    return buf;
}

}  // namespace

// With no trickle delay each record goes straight to the socket. Otherwise the bytes are appended
// to held_ and reported as fully sent, so mbedTLS moves on while nothing has reached the peer yet.
// Example: a 37-byte record with trickling on returns 37 and grows held_ by 37.
int SimTlsConnection::bioSend(void* ctx, const unsigned char* buf, size_t len) {
    auto* self = static_cast<SimTlsConnection*>(ctx);
    if (self->trickleMs_ == 0) return sendNow(self->fd_, buf, len);
    self->held_.append(reinterpret_cast<const char*>(buf), len);
    return static_cast<int>(len);
}

bool SimTlsConnection::drainTrickle(Clock::time_point deadline) {
    for (size_t i = 0; i < held_.size(); ++i) {
        // Checked before every byte, so a stop request or the deadline ends the drain within one
        // pause. In that case held_ is left as it is.
        if (Clock::now() >= deadline || stopping()) return false;
        // Each byte waits for the socket to become writable and must go out whole; any failure
        // ends the drain with false.
        if (wait(POLLOUT, deadline) != 1 ||
            ::send(fd_, held_.data() + i, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1)
            return false;
        // The pause doubles as a check whether the peer has gone.
        const auto next = std::min(deadline, Clock::now() + std::chrono::milliseconds(trickleMs_));
        // Data that arrives during the pause is read and dropped. recv returning 0, or failing
        // with a real error, means the peer has gone.
        while (Clock::now() < next) {
            // A wait that times out or fails only ends this pause early; the drain goes on with
            // the next byte.
            if (wait(POLLIN, next) != 1) break;
            char sink[512];
            const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        }
    }
    // Cleared only after every held byte has gone out.
    held_.clear();
    return true;
}

// Every context is initialised here so that the destructor can free all of them, even if handshake
// never ran or failed partway.
SimTlsConnection::SimTlsConnection(int fd, const std::atomic<bool>& stop)
    : SimConnection(fd, stop) {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_init(&ssl_);
}

// The SSL context is freed before the configuration it uses, and that before the certificate, key
// and generator the configuration points to.
SimTlsConnection::~SimTlsConnection() {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_pk_free(&key_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
}

// Any code other than the two WANT codes is a real error and returns false without waiting. Only a
// wait result of 1 counts as ready.
bool SimTlsConnection::pump(int rc, Clock::time_point deadline) {
    if (rc == MBEDTLS_ERR_SSL_WANT_READ) return wait(POLLIN, deadline) == 1;
    if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) return wait(POLLOUT, deadline) == 1;
    return false;
}

bool SimTlsConnection::handshake(const SimTlsIdentity& identity, TlsGroups groups,
                                 Clock::time_point deadline, std::string& error) {
    const char* pers = "tavex-portal-sim connection";
    const std::string& certPem = identity.certificatePem();
    const std::string& keyPem = identity.keyPem();
    int rc;
    // PEM parsing wants the terminating zero counted in the length.
    if ((rc = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                    reinterpret_cast<const unsigned char*>(pers),
                                    std::strlen(pers))) != 0 ||
        (rc =
             mbedtls_x509_crt_parse(&cert_, reinterpret_cast<const unsigned char*>(certPem.c_str()),
                                    certPem.size() + 1)) != 0 ||
        (rc = mbedtls_pk_parse_key(&key_, reinterpret_cast<const unsigned char*>(keyPem.c_str()),
                                   keyPem.size() + 1, nullptr, 0)) != 0 ||
        (rc = mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER,
                                          MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT)) != 0) {
        error = "setup: " + mbedError(rc);
        return false;
    }
    // The server needs the seeded generator for its handshake randomness.
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    // Old gateways and old clients speak TLS 1.0; offer everything from 1.0 to 1.2.
    mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
    mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    // With LibraryOrder no list is set, so the configuration keeps the library's default order.
    if (groups == TlsGroups::FastFirst) mbedtls_ssl_conf_curves(&conf_, fastFirstGroups());
    if ((rc = mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_)) != 0 ||
        (rc = mbedtls_ssl_setup(&ssl_, &conf_)) != 0) {
        error = "setup: " + mbedError(rc);
        return false;
    }
    // this is the context for both callbacks. No receive-with-timeout callback is given, so all
    // waiting is done through pump.
    mbedtls_ssl_set_bio(&ssl_, this, bioSend, bioRecv, nullptr);
    // Each WANT code from the handshake becomes one wait on the socket, then the handshake is
    // resumed. A failed wait is reported as "simulator stopping" or "timed out"; any other code is
    // reported in mbedTLS's own words.
    for (;;) {
        rc = mbedtls_ssl_handshake(&ssl_);
        if (rc == 0) break;
        if (!pump(rc, deadline)) {
            error = rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE
                        ? std::string(stopping() ? "simulator stopping" : "timed out")
                        : mbedError(rc);
            return false;
        }
    }
    // ready_ gates readSome, writeAll, protocolVersion and the close_notify in close.
    ready_ = true;
    return true;
}

std::string SimTlsConnection::protocolVersion() const {
    return ready_ ? mbedtls_ssl_get_version(&ssl_) : "";
}

long SimTlsConnection::readSome(char* buf, size_t len, Clock::time_point deadline) {
    if (!ready_) return kError;
    // mbedtls_ssl_read takes its length as an int context, so a single call is capped at INT_MAX
    // bytes; the caller just gets a shorter read.
    if (len > INT_MAX) len = INT_MAX;
    for (;;) {
        int rc = mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(buf), len);
        if (rc > 0) return rc;
        // Both a zero result and the peer's close_notify count as an orderly end.
        if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return kClosed;
        // mbedTLS may ask for either direction during a read. The code waits for the one it asks
        // for: a wait result of 0 gives kTimeout, a negative one gives kError, and otherwise the
        // read is retried.
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            int w = wait(rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, deadline);
            if (w == 0) return kTimeout;
            if (w < 0) return kError;
            continue;
        }
        // A reset by the peer counts as closed, not as an error.
        return rc == MBEDTLS_ERR_NET_CONN_RESET ? kClosed : kError;
    }
}

bool SimTlsConnection::writeAll(std::string_view bytes, Clock::time_point deadline) {
    if (!ready_) return false;
    size_t off = 0;
    while (off < bytes.size()) {
        // mbedtls_ssl_write may take fewer bytes than offered, so off advances by each result
        // until every byte has been taken.
        int rc = mbedtls_ssl_write(
            &ssl_, reinterpret_cast<const unsigned char*>(bytes.data()) + off, bytes.size() - off);
        if (rc > 0) {
            off += static_cast<size_t>(rc);
            continue;
        }
        // Zero and error codes go to pump, which goes on only for the two WANT codes.
        if (!pump(rc, deadline)) return false;
    }
    // With trickling on, the records so far sit only in held_. Success then also needs
    // drainTrickle to get every byte out before the deadline.
    return held_.empty() || drainTrickle(deadline);
}

void SimTlsConnection::close() {
    // A close_notify is tried only after a completed handshake and while the socket is still open.
    if (ready_ && fd_ >= 0) {
        // Best effort: one try, the peer may already be gone.
        trickleMs_ = 0;
        // With trickleMs_ cleared, bioSend puts the alert straight on the socket rather than into
        // held_, where nothing would drain it; its result is ignored.
        mbedtls_ssl_close_notify(&ssl_);
    }
    // The base class closes the socket afterwards in every case.
    SimConnection::close();
}

}  // namespace tavexsim
