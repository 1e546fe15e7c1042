// Lets the caller judge the gateway's certificate between the TLS handshake and the login form.
// The engine does not decide whom to trust (gateways use self-signed certificates); a caller
// that remembers certificates can refuse one before any credential goes out. Kept apart from
// ITavexAuth, whose table of operations is fixed.
#pragma once

#include <functional>
#include <string>

#include "ITavexAuth.h"

class IEngineCertificateCheck {
  public:
    // Called on the engine's thread with the TLS endpoint the login goes to ("host:port": the
    // gateway's host and its login port, whatever port its plain address names) and the SHA-256
    // of its certificate (64 lower-case hex digits, empty when it sent none). False ends the
    // login with engine_result::kCertificateRefused before the form is sent.
    using Check = std::function<bool(const std::string& endpoint, const std::string& sha256)>;

    // Used by every later login until replaced; an empty check accepts every certificate.
    virtual void setCertificateCheck(Check check) = 0;
    virtual ~IEngineCertificateCheck() = default;
};

// The certificate check of an engine made by createTavexAuth, or null for any other ITavexAuth.
IEngineCertificateCheck* engineCertificateCheck(ITavexAuth* engine);
