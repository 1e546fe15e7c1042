// The session the window tests give the window: the window's program name and rules, one running
// portal simulator, a fixed device identifier and network, on a data folder of the test's own.
#pragma once

#include <string>

#include "Session.h"
#include "SimEngineConfig.h"

namespace testutil {

inline tavex::SessionConfig windowSessionFor(const std::string& dataDir,
                                             const tavexsim::PortalSim& sim) {
    tavex::SessionConfig config;
    config.dataDir = dataDir;
    config.program = "tavex-client";
    config.engine = engineConfigFor(sim);
    config.window = true;
    config.deviceId = "test-device";
    config.onLocalNetwork = [] { return true; };
    config.ssid = [] { return std::string("TestNet"); };
    return config;
}

}  // namespace testutil
