// A TLS server connection (TLS 1.0 to 1.2, for old clients) over a non-blocking socket. Owns all
// its mbedTLS state, so connections on different threads share nothing.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <string>

#include "SimConnection.h"
#include "SimTlsIdentity.h"
#include "SimTypes.h"

namespace tavexsim {

class SimTlsConnection : public SimConnection {
  public:
    SimTlsConnection(int fd, const std::atomic<bool>& stop);
    ~SimTlsConnection() override;

    // Sets up the server side with `identity` and runs the handshake until the deadline.
    bool handshake(const SimTlsIdentity& identity, TlsGroups groups, Clock::time_point deadline,
                   std::string& error);
    std::string protocolVersion() const;  // "TLSv1.2" and the like, once the handshake is over

    // From now on every record written goes out on the socket one byte every `delayMs`.
    void trickleRecords(unsigned delayMs) { trickleMs_ = delayMs; }

    long readSome(char* buf, size_t len, Clock::time_point deadline) override;
    bool writeAll(std::string_view bytes, Clock::time_point deadline) override;
    void close() override;

  private:
    bool pump(int rc, Clock::time_point deadline);  // waits as mbedTLS asks; false: give up
    static int bioSend(void* ctx, const unsigned char* buf, size_t len);
    // Sends what trickling held back, a byte at a time; false when the peer went or time is up.
    bool drainTrickle(Clock::time_point deadline);

    unsigned trickleMs_ = 0;
    std::string held_;  // record bytes written while trickling, not yet on the socket
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_x509_crt cert_;
    mbedtls_pk_context key_;
    mbedtls_ssl_config conf_;
    mbedtls_ssl_context ssl_;
    bool ready_ = false;
};

}  // namespace tavexsim
