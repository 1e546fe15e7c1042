// How long one whole login takes against the simulated portal on this machine: discovery, the
// time query, the TLS handshake, the signed request and its answer. Once with the gateway's time
// service answering, once with it silent (the query then waits its full 3 s, while the TLS
// connection is made meanwhile).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "PortalSim.h"
#include "TavexAuth.h"

namespace {

void BM_Login(benchmark::State& state) {
    const bool timeAnswers = state.range(0) == 1;
    tavexsim::SimConfig c;
    c.accounts = {{"alice", "secret", tavexsim::LoginAnswer{}}};
    c.scenario.sntp = timeAnswers ? tavexsim::SntpMode::RealClock : tavexsim::SntpMode::Silent;
    tavexsim::PortalSim sim(c);
    std::string error;
    if (!sim.start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    EngineConfig cfg;
    cfg.probeHost = "127.0.0.1";
    cfg.probePort = sim.ports().probe;
    cfg.tlsPort = sim.ports().gatewayTls;
    cfg.timePort = sim.ports().sntp;
    cfg.updateHost = "127.0.0.1";
    cfg.updatePort = sim.ports().update;
    for (auto _ : state) {
        state.PauseTiming();
        sim.endAllSessions();
        auto engine = std::make_unique<TavexAuth>(cfg);
        engine->setDeviceId("BENCH");
        state.ResumeTiming();
        int result = engine->login("", "alice", "secret");
        if (result != 1) state.SkipWithError("login failed");
        benchmark::DoNotOptimize(result);
    }
    TavexAuth::waitForUpdateReports(TavexAuth::kReportLimitMs);
    state.SetLabel(timeAnswers ? "time service answering" : "time service silent");
}

BENCHMARK(BM_Login)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Login)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
