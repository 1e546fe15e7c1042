// How long the engine's own work takes against the simulated portal on this machine, without
// a process start: one whole login (discovery, the time query, the TLS handshake, the signed
// request and its answer) and one status query. The login runs once with the gateway's time
// service answering, once with it silent (the query then waits its full 3 s, while the TLS
// connection is made meanwhile).
//
// By default the simulator runs in this process. With TAVEX_BENCH_PORTS=PROBE,GATEWAY,TLS,NTP,
// UPDATE the benchmarks speak to a simulator already running on 127.0.0.1 instead (as
// bench/run-bench does, so that every figure of its table comes from one simulator); its
// account alice/secret must be free, and the silent time service is left out, since it cannot
// be switched from here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "PortalSim.h"
#include "TavexAuth.h"

namespace {

// The simulator the benchmarks speak to, and how to begin each run anew.
class Portal {
  public:
    // The running simulator named by TAVEX_BENCH_PORTS, or one started here.
    static Portal& get() {
        static Portal portal;
        return portal;
    }
    bool external() const { return external_; }
    const std::string& error() const { return error_; }

    EngineConfig engineConfig() const {
        EngineConfig cfg;
        cfg.probeHost = "127.0.0.1";
        cfg.probePort = ports_.probe;
        cfg.tlsPort = ports_.gatewayTls;
        cfg.timePort = ports_.sntp;
        cfg.updateHost = "127.0.0.1";
        cfg.updatePort = ports_.update;
        return cfg;
    }
    std::string gateway() const { return "127.0.0.1:" + std::to_string(ports_.gateway); }

    void setTimeService(bool answers) {
        if (sim_)
            sim_->updateScenario([answers](tavexsim::Scenario& s) {
                s.sntp = answers ? tavexsim::SntpMode::RealClock : tavexsim::SntpMode::Silent;
            });
    }
    // No session left for this machine, so that the next login finds the portal again.
    void endSessions() {
        if (sim_) {
            sim_->endAllSessions();
            return;
        }
        TavexAuth engine(engineConfig());
        engine.setGateway(gateway());
        engine.logout();
    }

  private:
    Portal() {
        if (const char* given = std::getenv("TAVEX_BENCH_PORTS"); given && *given) {
            external_ = true;
            std::vector<unsigned long> p;
            std::istringstream in(given);
            std::string item;
            while (std::getline(in, item, ','))
                p.push_back(std::strtoul(item.c_str(), nullptr, 10));
            if (p.size() != 5 || std::any_of(p.begin(), p.end(),
                                             [](unsigned long v) { return v < 1 || v > 65535; })) {
                error_ = "TAVEX_BENCH_PORTS wants PROBE,GATEWAY,TLS,NTP,UPDATE";
                return;
            }
            ports_.probe = uint16_t(p[0]);
            ports_.gateway = uint16_t(p[1]);
            ports_.gatewayTls = uint16_t(p[2]);
            ports_.sntp = uint16_t(p[3]);
            ports_.update = uint16_t(p[4]);
            return;
        }
        tavexsim::SimConfig c;
        c.accounts = {{"alice", "secret", tavexsim::LoginAnswer{}}};
        sim_ = std::make_unique<tavexsim::PortalSim>(c);
        if (!sim_->start(error_)) return;
        ports_ = sim_->ports();
    }

    bool external_ = false;
    std::string error_;
    tavexsim::Ports ports_;
    std::unique_ptr<tavexsim::PortalSim> sim_;
};

bool ready(benchmark::State& state, Portal& portal) {
    if (!portal.error().empty()) {
        state.SkipWithError(portal.error().c_str());
        return false;
    }
    return true;
}

void BM_Login(benchmark::State& state) {
    const bool timeAnswers = state.range(0) == 1;
    Portal& portal = Portal::get();
    if (!ready(state, portal)) return;
    if (!timeAnswers && portal.external()) {
        state.SkipWithError("the silent time service needs the simulator in this process");
        return;
    }
    portal.setTimeService(timeAnswers);
    const EngineConfig cfg = portal.engineConfig();
    for (auto _ : state) {
        state.PauseTiming();
        portal.endSessions();
        auto engine = std::make_unique<TavexAuth>(cfg);
        engine->setDeviceId("BENCH");
        state.ResumeTiming();
        int result = engine->login("", "alice", "secret");
        if (result != 1) state.SkipWithError("login failed");
        benchmark::DoNotOptimize(result);
    }
    TavexAuth::waitForUpdateReports(TavexAuth::kReportLimitMs);
    portal.setTimeService(true);
    portal.endSessions();
    state.SetLabel(timeAnswers ? "time service answering" : "time service silent");
}

// One status query of a logged-in account, as each tick of the keep-alive makes it.
void BM_Status(benchmark::State& state) {
    Portal& portal = Portal::get();
    if (!ready(state, portal)) return;
    portal.setTimeService(true);
    portal.endSessions();
    TavexAuth engine(portal.engineConfig());
    engine.setDeviceId("BENCH");
    if (engine.login("", "alice", "secret") != 1) {
        state.SkipWithError("login failed");
        return;
    }
    TavexAuth::waitForUpdateReports(TavexAuth::kReportLimitMs);
    for (auto _ : state) {
        int result = engine.queryStatus();
        if (result != 1) state.SkipWithError("status query failed");
        benchmark::DoNotOptimize(result);
    }
    engine.logout();
    state.SetLabel("logged in");
}

BENCHMARK(BM_Login)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Login)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Status)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
