// Where the engine sends what it sends. The defaults are the fixed values of the protocol and the
// deployment values chosen at build time; tests and the demo point them at a simulated portal.
#pragma once

#include <string>

#ifndef TAVEX_PROBE_HOST
#define TAVEX_PROBE_HOST "www.example.com"
#endif
#ifndef TAVEX_UPDATE_HOST
#define TAVEX_UPDATE_HOST "update.example.com"
#endif

struct EngineConfig {
    std::string probeHost = TAVEX_PROBE_HOST;  // public web host asked for "/" during discovery
    unsigned probePort = 80;
    unsigned tlsPort = 443;   // the gateway's login port
    unsigned timePort = 123;  // the gateway's SNTP port
    std::string updateHost = TAVEX_UPDATE_HOST;
    unsigned updatePort = 80;
    // Longest wait for one whole answer, however the peer trickles or stalls it.
    unsigned responseLimitMs = 10000;
};
