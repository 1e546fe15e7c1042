// What an engine can tell about its last operation beyond the result code: kept apart from
// ITavexAuth, whose table of operations is fixed, and read after an operation has ended.
#pragma once

#include <string>

#include "ITavexAuth.h"

// What an engine can tell about its last operation beyond the result code.
class IEngineDiagnostics {
  public:
    enum class LoginPath { None, AlreadyOnline, Requested };     // how the last login() ended up
    enum class StatusOutcome { Online, NotLoggedIn, NoAnswer };  // what the last queryStatus() saw

    // One line naming the step, the host:port and the system's or the TLS library's error text,
    // e.g. "login: TLS handshake with 127.0.0.1:4443: SSL - The connection indicated an EOF";
    // empty when the last login/logout/queryStatus succeeded.
    virtual std::string lastFailureDetail() const = 0;
    virtual LoginPath lastLoginPath() const = 0;
    // Whether the last login got past finding the gateway to its login port (the TLS connection
    // was tried): a failure then is the gateway's, not the search's.
    virtual bool lastLoginReachedGateway() const = 0;
    virtual StatusOutcome lastStatusOutcome() const = 0;
    // Whether each figure of the last queryStatus() that returned 1 was a plain count (digits
    // only, blanks around them allowed, at most 2^31-1). The texts (getTimeText, getFlowText)
    // are the page's either way: the time as written, the traffic read as a C decimal
    // conversion reads it (letters give 0.000). Only a count may be offered as a number.
    virtual bool timeIsCount() const = 0;
    virtual bool flowIsCount() const = 0;
    // The SHA-256 of the gateway's certificate (the leaf, DER) seen by the last login's TLS
    // connection, as 64 lower-case hex digits; empty when that login made none (already online,
    // or it failed before the handshake).
    virtual std::string lastPeerCertificateSha256() const = 0;
    // The TLS endpoint ("host:port") that certificate belongs to; empty with it.
    virtual std::string lastCertificateEndpoint() const = 0;
    virtual ~IEngineDiagnostics() = default;
};

// The diagnostics of an engine made by createTavexAuth, or null for any other ITavexAuth (fakes).
IEngineDiagnostics* engineDiagnostics(ITavexAuth* engine);
