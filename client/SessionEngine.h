// The asynchronous face of the engine that the fronts and the keep-alive use: one operation at a
// time, each result delivered on the caller's event loop. EngineWorker is the real one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "EngineDiagnostics.h"

namespace tavex {

// What one engine operation left behind, copied out of the engine on its thread.
struct EngineOutcome {
    enum class Kind { Login, Logout, Status };
    Kind kind = Kind::Status;
    // Login and logout: the engine's result folded as the fronts count it (0 success, else the
    // negative code). Status: 1 online, 0 not.
    int code = 0;
    bool ok = false;
    // The message for a failed login or logout; no value for codes without one.
    std::optional<std::string> message;
    // The engine's own account of its last failure (step, host:port, the system's words).
    std::string detail;
    std::string gateway;
    // The login was answered by the gateway's status page: already online, nothing was sent.
    bool alreadyOnline = false;
    // Login: the gateway was found (or given) and its login port tried; a failure after that
    // is the gateway's, not the search's.
    bool reachedGateway = false;
    // Status: whether the gateway answered at all.
    IEngineDiagnostics::StatusOutcome status = IEngineDiagnostics::StatusOutcome::NoAnswer;
    std::string timeText;
    std::string flowText;
    // Status online: whether each figure is a plain count (IEngineDiagnostics::timeIsCount).
    // The fronts show the texts as they are and offer a figure as a number only when it is one.
    bool timeIsCount = true;
    bool flowIsCount = true;
    // Login: the SHA-256 of the certificate the gateway showed (64 lower-case hex digits), empty
    // when no TLS connection was made, and the TLS endpoint ("host:port") it belongs to. With
    // trust on first use (EngineWorker::trustOnFirstUse): whether it differs from the one
    // remembered for the gateway, that one, and why the new one could not be remembered (empty
    // when it was); told whatever became of the login. A strict refusal is a failed login with
    // engine_result::kCertificateRefused (certificateRefused), carrying both fingerprints the
    // same way.
    std::string certificateSha256;
    std::string certificateEndpoint;
    bool certificateChanged = false;
    bool certificateRefused = false;
    std::string previousCertificateSha256;
    std::string certificateNotSaved;
};

struct LoginRequest {
    std::string gateway;  // empty: find the gateway
    std::string account;
    std::string password;
    std::string ssid;
    // Whether a login the gateway accepts is reported to the update host (the "report" switch).
    bool report = true;
};

class SessionEngine {
  public:
    using Done = std::function<void(const EngineOutcome&)>;
    virtual ~SessionEngine() = default;

    virtual void login(const LoginRequest& request, Done done) = 0;
    virtual void logout(const std::string& gateway, Done done) = 0;
    virtual void queryStatus(const std::string& gateway, Done done) = 0;
    // True from a submission until its result has been delivered.
    virtual bool busy() const = 0;
    // The engine's device identifier list (it is part of the login form).
    virtual const std::string& deviceIds() const = 0;
};

}  // namespace tavex
