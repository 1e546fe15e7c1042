// An engine configuration that sends everything to a running portal simulator on loopback.
#pragma once

#include "EngineConfig.h"
#include "PortalSim.h"

namespace testutil {

inline EngineConfig engineConfigFor(const tavexsim::PortalSim& sim) {
    const auto p = sim.ports();
    EngineConfig cfg;
    cfg.probeHost = "127.0.0.1";
    cfg.probePort = p.probe;
    cfg.tlsPort = p.gatewayTls;
    cfg.timePort = p.sntp;
    cfg.updateHost = "127.0.0.1";
    cfg.updatePort = p.update;
    cfg.demoGateway = sim.gatewayAddress();  // keeps the demonstration login on this machine
    return cfg;
}

}  // namespace testutil
