// Where the engine sends what it sends. The defaults are the fixed values of the protocol and the
// deployment values chosen at build time; tests and the demo point them at a simulated portal.
#pragma once

#include <string>

#ifndef TAVEX_PROBE_HOST
#define TAVEX_PROBE_HOST "www.example.com"
#endif
#ifndef TAVEX_DEMO_GATEWAY
#define TAVEX_DEMO_GATEWAY "192.0.2.10:8880"
#endif
#ifndef TAVEX_DEMO_PASSWORD
#define TAVEX_DEMO_PASSWORD "tavex-demo"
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
    // The demonstration account logs in here without discovery.
    std::string demoGateway = TAVEX_DEMO_GATEWAY;
    std::string demoPassword = TAVEX_DEMO_PASSWORD;
    // Longest wait for one whole answer, however the peer trickles or stalls it.
    unsigned responseLimitMs = 10000;
    // Longest a whole operation may take, every step of it included (name look-ups, connects,
    // the TLS handshake, the time query, each send and receive): a login, and a status query or
    // a logout. A login's first status query counts against the login's limit too.
    static constexpr unsigned kLoginLimitMs = 12000;
    static constexpr unsigned kStatusLimitMs = 8000;
    unsigned loginLimitMs = kLoginLimitMs;
    unsigned statusLimitMs = kStatusLimitMs;
};
