// The TLS server's key and self-signed certificate, made fresh when the simulator starts
// (EC P-256: quick to generate). Kept as PEM text so that each connection parses its own copy and
// no mbedTLS object is shared between server threads.
#pragma once

#include <string>

namespace tavexsim {

class SimTlsIdentity {
  public:
    // Makes a key and a certificate for `commonName`, valid from a day ago for a year.
    bool generate(const std::string& commonName, std::string& error);
    // Takes a given key and certificate (PEM), once both parse and belong together.
    bool load(const std::string& certificatePem, const std::string& keyPem, std::string& error);

    const std::string& certificatePem() const { return certPem_; }
    const std::string& keyPem() const { return keyPem_; }

  private:
    std::string certPem_;
    std::string keyPem_;
};

}  // namespace tavexsim
