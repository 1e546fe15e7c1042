// The portal gateway simulator: the probe host, the gateway (plain HTTP and TLS), its time
// service, the update-report receiver and the push service, all on the loopback interface.
//
// In tests:
//     tavexsim::PortalSim sim;                // or PortalSim sim(config)
//     std::string error;
//     ASSERT_TRUE(sim.start(error)) << error;  // ephemeral ports unless configured
//     sim.updateScenario([](auto& s) { s.probe = tavexsim::ProbeMode::Page0InPlace; });
//     ... point the client at sim.ports() ...
//     sim.waitForRecords(tavexsim::Service::Update, 1, std::chrono::seconds(5));
//     for (const auto& r : sim.records(tavexsim::Service::GatewayTls)) ... r.verdict ...
//
// Every server thread is bounded: stop() (also run by the destructor) returns within a fraction
// of a second, whatever the peers do. All members may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimState.h"
#include "SimTlsIdentity.h"
#include "SimTypes.h"

namespace tavexsim {

class SimServices;

class PortalSim {
  public:
    PortalSim();
    explicit PortalSim(SimConfig config);
    ~PortalSim();
    PortalSim(const PortalSim&) = delete;
    PortalSim& operator=(const PortalSim&) = delete;

    // Binds every listener and starts serving. False with a message when the bind address is
    // not a loopback address, a port is taken, or the TLS identity cannot be made.
    bool start(std::string& error);
    void stop();
    bool running() const { return running_; }

    // The ports actually bound (valid after start()).
    Ports ports() const { return ports_; }
    std::string bindAddress() const { return bindAddress_; }
    // "127.0.0.1:GWPORT": the gateway address the redirect and page 0 give the client.
    std::string gatewayAddress() const;

    Scenario scenario() const { return state_.scenario(); }
    void setScenario(const Scenario& s) { state_.setScenario(s); }
    void updateScenario(const std::function<void(Scenario&)>& change) {
        state_.updateScenario(change);
    }

    std::vector<Account> accounts() const { return state_.accounts(); }
    void setAccounts(const std::vector<Account>& a) { state_.setAccounts(a); }
    void putAccount(const Account& a) { state_.putAccount(a); }
    bool removeAccount(const std::string& name) { return state_.removeAccount(name); }

    // The gateway's sessions. setOnline makes an account online from `clientIp` as if it had
    // logged in `minutes` ago with `trafficKiB` used; endSession drops it, as a gateway dropping
    // a client does.
    void setOnline(const std::string& account, int64_t minutes = 0, uint64_t trafficKiB = 0,
                   const std::string& clientIp = "127.0.0.1") {
        state_.startSession(account, clientIp, minutes, trafficKiB);
    }
    bool endSession(const std::string& account) { return state_.endSession(account); }
    void endAllSessions() { state_.endAllSessions(); }
    std::optional<Session> session(const std::string& account) const {
        return state_.session(account);
    }
    std::vector<Session> sessions() const { return state_.sessions(); }

    std::vector<Record> records() const { return state_.records(); }
    std::vector<Record> records(Service s) const { return state_.records(s); }
    void clearRecords() { state_.clearRecords(); }
    bool waitForRecords(Service s, size_t count, std::chrono::milliseconds limit) const {
        return state_.waitForRecords(s, count, limit);
    }

    // The PEM certificate the TLS listener presents (valid after start()).
    std::string certificatePem() const;
    // From the next TLS connection on, the listener presents this key and certificate (PEM),
    // as a gateway whose certificate was renewed; false with a message when they do not parse
    // or do not belong together. renewIdentity makes a fresh pair for the bind address.
    bool setIdentity(const std::string& certificatePem, const std::string& keyPem,
                     std::string& error);
    bool renewIdentity(std::string& error);

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void loop();
    void accept(int listenFd, Service service);
    void serveSntp();
    void serve(Service service, int fd, std::string peerIp, std::string peer);
    // Answers a TLS client's hello with a handshake record that never ends; takes over fd.
    void trickleHandshake(int fd, const Scenario& sc,
                          std::chrono::steady_clock::time_point holdUntil);
    void reap(bool all);

    SimConfig config_;
    SimState state_;
    std::unique_ptr<SimServices> services_;
    mutable std::mutex identityMutex_;
    SimTlsIdentity identity_;  // guarded by identityMutex_: replaced while connections are served
    std::string bindAddress_;
    Ports ports_;
    int listen_[5] = {-1, -1, -1, -1, -1};  // probe, gateway, tls, update, push
    int udp_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread loop_;
    std::list<Worker> workers_;  // touched by the loop thread, and by stop() after joining it
};

}  // namespace tavexsim
