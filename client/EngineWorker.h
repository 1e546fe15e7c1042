// Owns the one engine and runs its operations one at a time on a thread of its own, so that the
// caller's event loop never blocks on a gateway. Each result is posted back to the thread that
// made the worker, where the callback runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "EngineConfig.h"
#include "SessionEngine.h"

class ITavexAuth;

namespace tavex {

class GatewayCertificates;

class EngineWorker : public SessionEngine {
  public:
    using Engine = std::unique_ptr<ITavexAuth, void (*)(ITavexAuth*)>;

    // An engine speaking to `config`'s hosts, given the device identifier.
    EngineWorker(const EngineConfig& config, const std::string& deviceId);
    // Any engine (tests hand in fakes).
    explicit EngineWorker(Engine engine);
    // Waits for the operation under way (at most kStopLimitMs) and for the reports that logins
    // started (at most their own limit); an operation still running after that is left to end
    // on its own.
    ~EngineWorker() override;
    EngineWorker(const EngineWorker&) = delete;
    EngineWorker& operator=(const EngineWorker&) = delete;

    static constexpr int kStopLimitMs = 2000;

    void login(const LoginRequest& request, Done done) override;
    void logout(const std::string& gateway, Done done) override;
    void queryStatus(const std::string& gateway, Done done) override;
    bool busy() const override { return pending_ > 0; }
    const std::string& deviceIds() const override { return deviceIds_; }

    // From now on every login goes through `certificates` (not owned; it must outlive the
    // worker): in strict mode a certificate other than the remembered one is refused before the
    // form is sent; otherwise, after every login that met one, whatever its result, the
    // certificate is remembered and a change is told in the outcome. Null turns it off.
    void trustOnFirstUse(GatewayCertificates* certificates) { certificates_ = certificates; }

    // For a process about to end at once (an interrupt): results are no longer delivered and the
    // destructor does not wait.
    void abandon();

  private:
    struct Shared;
    void submit(std::function<EngineOutcome(ITavexAuth&)> job, Done done);
    // On the engine's thread, with the worker's own copy of the certificates.
    static void noteCertificate(GatewayCertificates& certificates, EngineOutcome& outcome);

    std::shared_ptr<Shared> shared_;
    std::string deviceIds_;
    int pending_ = 0;
    bool abandoned_ = false;
    GatewayCertificates* certificates_ = nullptr;
};

}  // namespace tavex
