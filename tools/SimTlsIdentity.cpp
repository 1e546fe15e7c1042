/*
 * Produces or checks the PEM pair that SimTlsConnection::handshake parses for each connection.
 * generate makes an EC P-256 key and a self-signed X.509 v3 certificate, signed with SHA-256 and
 * given an 8-byte random serial, all from a freshly seeded generator. load accepts a caller's
 * certificate and key once both parse and the key matches the certificate's public key. Both work
 * on local mbedTLS objects that are freed before returning. They store certPem_ and keyPem_ only
 * on success, except that generate has already stored the new certificate when only the key export
 * fails.
 */
#include "SimTlsIdentity.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <ctime>

namespace tavexsim {

namespace {

std::string mbedError(const char* what, int code) {
    char buf[160];
    mbedtls_strerror(code, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// Formats t in UTC as YYYYMMDDhhmmss, the 14-digit form that mbedtls_x509write_crt_set_validity
// takes; 14 characters and the terminator fit in buf.
std::string utcStamp(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

}  // namespace

bool SimTlsIdentity::generate(const std::string& commonName, std::string& error) {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context key;
    mbedtls_x509write_cert crt;
    mbedtls_mpi serial;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_pk_init(&key);
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi_init(&serial);

    const char* pers = "tavex-portal-sim identity";
    // One buffer serves first for the certificate PEM and then for the key PEM. It is wiped at the
    // end because it last holds the private key.
    unsigned char pem[4096];
    int rc = 0;
    // The same name is used as subject and issuer, which together with the shared key below makes
    // the certificate self-signed.
    std::string subject = "CN=" + commonName + ",O=Tavex portal simulator";
    std::time_t now = std::time(nullptr);
    // 24 * 3600 is one day and 365 * 24 * 3600 one year, in seconds.
    std::string notBefore = utcStamp(now - 24 * 3600), notAfter = utcStamp(now + 365 * 24 * 3600);
    unsigned char serialBytes[8];

    // Each step's failure is reported where it happens; cleanup is shared at the end.
    if ((rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                    reinterpret_cast<const unsigned char*>(pers),
                                    std::strlen(pers))) != 0) {
        error = mbedError("random generator", rc);
    } else if ((rc = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY))) != 0 ||
               (rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key),
                                         mbedtls_ctr_drbg_random, &drbg)) != 0) {
        error = mbedError("key generation", rc);
    } else if ((rc = mbedtls_ctr_drbg_random(&drbg, serialBytes, sizeof serialBytes)) != 0) {
        error = mbedError("serial number", rc);
    } else if (serialBytes[0] = (serialBytes[0] & 0x7F) | 0x01;  // positive, never zero
               (rc = mbedtls_mpi_read_binary(&serial, serialBytes, sizeof serialBytes)) != 0) {
        error = mbedError("serial number", rc);
    } else {
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
        mbedtls_x509write_crt_set_subject_key(&crt, &key);
        // The issuer key is the subject's own key, so the certificate is signed with the key it
        // certifies.
        mbedtls_x509write_crt_set_issuer_key(&crt, &key);
        if ((rc = mbedtls_x509write_crt_set_subject_name(&crt, subject.c_str())) != 0 ||
            (rc = mbedtls_x509write_crt_set_issuer_name(&crt, subject.c_str())) != 0 ||
            (rc = mbedtls_x509write_crt_set_serial(&crt, &serial)) != 0 ||
            (rc = mbedtls_x509write_crt_set_validity(&crt, notBefore.c_str(), notAfter.c_str())) !=
                0 ||
            (rc = mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1)) != 0 ||
            (rc = mbedtls_x509write_crt_set_subject_key_identifier(&crt)) != 0) {
            error = mbedError("certificate fields", rc);
        } else if ((rc = mbedtls_x509write_crt_pem(&crt, pem, sizeof pem, mbedtls_ctr_drbg_random,
                                                   &drbg)) != 0) {
            error = mbedError("certificate signing", rc);
        } else {
            certPem_ = reinterpret_cast<const char*>(pem);
            if ((rc = mbedtls_pk_write_key_pem(&key, pem, sizeof pem)) != 0) {
                error = mbedError("key export", rc);
            } else {
                keyPem_ = reinterpret_cast<const char*>(pem);
            }
        }
    }
    // Runs whichever step failed.
    mbedtls_platform_zeroize(pem, sizeof pem);

    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    // rc holds the code of the last step attempted, so the result is true only when every step,
    // key export included, returned 0.
    return rc == 0;
}

bool SimTlsIdentity::load(const std::string& certificatePem, const std::string& keyPem,
                          std::string& error) {
    mbedtls_x509_crt crt;
    mbedtls_pk_context key;
    mbedtls_x509_crt_init(&crt);
    mbedtls_pk_init(&key);
    int rc = 0;
    // PEM parsing wants the terminating zero counted in the length.
    if ((rc = mbedtls_x509_crt_parse(&crt,
                                     reinterpret_cast<const unsigned char*>(certificatePem.c_str()),
                                     certificatePem.size() + 1)) != 0) {
        error = mbedError("certificate", rc);
    } else if ((rc = mbedtls_pk_parse_key(&key,
                                          reinterpret_cast<const unsigned char*>(keyPem.c_str()),
                                          keyPem.size() + 1, nullptr, 0)) != 0) {
        error = mbedError("key", rc);
    } else if ((rc = mbedtls_pk_check_pair(&crt.pk, &key)) != 0) {
        error = mbedError("the key does not belong to the certificate", rc);
    } else {
        // On any failure above, the earlier certPem_ and keyPem_ stay as they were.
        certPem_ = certificatePem;
        keyPem_ = keyPem;
    }
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&crt);
    return rc == 0;
}

}  // namespace tavexsim
