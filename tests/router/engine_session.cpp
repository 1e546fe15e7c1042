// One session through the engine alone, for a build that has the engine but not the command
// line: login, one status query, logout, against the portal named by the arguments (a running
// tavex-portal-sim on this machine). Prints one line per step; the exit status is 0 when every
// step succeeded. The account and its password are read from standard input, one a line.
//
// Usage: engine_session PROBE_PORT TLS_PORT NTP_PORT UPDATE_PORT  < account-and-password
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "EngineConfig.h"
#include "EngineResult.h"
#include "TavexAuth.h"

namespace {

bool port(const char* text, unsigned& value) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (!end || *end != '\0' || v < 1 || v > 65535) return false;
    value = static_cast<unsigned>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    EngineConfig cfg;
    cfg.probeHost = "127.0.0.1";
    cfg.updateHost = "127.0.0.1";
    if (argc != 5 || !port(argv[1], cfg.probePort) || !port(argv[2], cfg.tlsPort) ||
        !port(argv[3], cfg.timePort) || !port(argv[4], cfg.updatePort)) {
        std::fprintf(stderr, "usage: %s PROBE_PORT TLS_PORT NTP_PORT UPDATE_PORT "
                             "< account-and-password\n", argv[0]);
        return 2;
    }
    std::string account, password;
    if (!std::getline(std::cin, account) || !std::getline(std::cin, password)) {
        std::fprintf(stderr, "engine_session: give the account and the password on standard input\n");
        return 2;
    }

    TavexAuth engine(cfg);
    engine.setDeviceId("ROUTER");
    const int login = engine.login("", account, password);
    std::printf("login %d gateway %s %s\n", login, engine.getGateway().c_str(),
                engine.lastFailureDetail().c_str());
    if (login != engine_result::kSuccess) return 1;
    // The report that follows a login goes out on its own thread; it is part of the session.
    const bool reported = TavexAuth::waitForUpdateReports(TavexAuth::kReportLimitMs);

    const int status = engine.queryStatus();
    std::printf("status %d online %d time %s flow %s\n", status, engine.isOnline() ? 1 : 0,
                engine.getTimeText().c_str(), engine.getFlowText().c_str());
    const int logout = engine.logout();
    std::printf("logout %d online %d\n", logout, engine.isOnline() ? 1 : 0);
    std::printf("update report %s\n", reported ? "sent" : "not finished");
    return (status == engine_result::kSuccess && logout == engine_result::kSuccess && reported) ? 0 : 1;
}
