// tavex-portal-sim: runs the portal simulator from the command line until SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "PortalSim.h"
#include "SimScenarioFile.h"
#include "SimText.h"

using namespace tavexsim;

namespace {

// Printed whole to standard output by --help; nothing in the program parses it.
const char* kUsage = R"(Usage: tavex-portal-sim [OPTIONS]

Plays a portal gateway and the services around it on the loopback interface, so that the
portal login client can be tested and demonstrated on one machine:
  probe        the public web host the client asks for "/" (plain HTTP): redirects to the
               gateway, shows the gateway's page 0 in its place, shows an ordinary page (an
               open network) or never answers, as the scenario says
  gateway      the gateway over plain HTTP: page 0, the status page "/" of an online client,
               the logout page "/F.htm"
  gateway-tls  the gateway's login over TLS 1.0-1.2 (a fresh self-signed certificate each start)
  ntp          the gateway's time service, SNTP over UDP
  update       the receiver of the report sent after each login (GET /TVCLIENT/UPDATE?...)
  push         the push service: challenge and registration, offering a newer version

Options:
  --bind ADDR          address to listen on (default 127.0.0.1); only loopback addresses
                       (127.0.0.0/8 or "localhost") are accepted
  --probe-port N       port of the probe host
  --gateway-port N     port of the plain-HTTP gateway; the client's gateway address is
                       ADDR:N, as the redirect and page 0 say
  --tls-port N         port of the TLS login
  --ntp-port N         UDP port of the time service
  --update-port N      port of the update-report receiver
  --push-port N        port of the push service
                       Every port defaults to 0: a free port chosen at start. The chosen
                       ports are printed on standard output once everything listens.
  --scenario FILE      accounts, online sessions, scenario, bind address and ports as JSON
                       (format below); ports and address given as options win
  --log FILE           write every exchange in readable form to FILE ("-": standard error)
  --ports-file FILE    once listening, write the chosen ports as a JSON object to FILE
                       (written whole, under a temporary name first)
  --duration SECONDS   stop by itself after this long (default: run until stopped)
  --help               show this text and exit
  --version            show the version and exit

Signals: SIGINT and SIGTERM stop cleanly; SIGHUP reads the scenario file again: accounts and
scenario are replaced, the sessions it lists are started anew, other sessions stay; ports and
address stay as they are.

Scenario file (every key optional; unknown keys are errors; a "comment" text may stand at the
top level and in each account):
  {"bind": "127.0.0.1",
   "ports": {"probe": 0, "gateway": 0, "tls": 0, "ntp": 0, "update": 0, "push": 0},
   "accounts": [{"name": "alice", "password": "secret", "answer": ANSWER}],
   "sessions": [{"account": "bob", "ip": "127.0.0.1", "minutes": 125, "trafficKiB": 1536}],
   "scenario": {
     "probe": "redirect" | "page0" | "open" | "silent" | "bad-location",
     "location": "http://...",            Location sent instead ("" for none)
     "banner": "TavexServer1.0",          Server value of gateway answers
     "loginBanner": "...",                Server value of login answers only
     "quotes": "apostrophe" | "double",   quoting of page 0's fields
     "v46ip": "...", "v4serip": "...",    page 0's client and gateway addresses
     "loginHost": "...",                  Host the login must carry
     "sntp": "clock" | "fixed" | "silent" | "short" | "long", "sntpTime": UNIX-SECONDS,
     "logout": "ok" | "not-found",
     "gatewayHostile", "tlsHostile", "pushHostile":
        "none" | "silent" | "huge-length" | "endless-header" | "trickle" | "reset" |
        "trickle-records" | "trickle-handshake"  (the last two: byte by byte below TLS)
     "tlsGroups": "fast-first" | "library",
                                          key-exchange groups of the TLS listener, in the
                                          order it takes them ("library": secp521r1 first)
     "trickleDelayMs": 10, "hostileIntervalMs": 10, "holdLimitMs": 20000,
     "hostileContentLength": 1000000, "trafficKiBPerMinute": 1536,
     "statusTime": "...", "statusFlow": "...",
                                          the status page's figures as written, instead of
                                          the session's minutes and KiB
     "badPassword": ANSWER, "refusal": ANSWER,
     "expectedDeviceIds": "m1=...",
     "push": {"version": "1.0.5", "url": "...", "description": "...", "force": false,
              "challenge": "", "challengeRet": "0", "registerRet": "0", "accountId": ""}}}
  ANSWER: {"page": "success"} or {"msg": "01", "msga": "...", "xip": "...", "mac": "...",
           "pmsga": [...] or "raw text", "charset": "gb2312", "admits": false}

Example: tavex-portal-sim --scenario tools/demo-scenario.json --log -
)";

// Command-line values before they are merged into SimConfig. Empty strings and unset optionals
// mean the option was not given, so the scenario file's values stay. A duration of 0 means run
// until a signal arrives.
struct Options {
    std::string scenarioFile, logFile, portsFile;
    std::optional<std::string> bind;
    std::optional<uint16_t> probe, gateway, tls, ntp, update, push;
    long duration = 0;
};

// Up to five digits and at most 65535. 0 is allowed and means a free port. Example: "65536" has
// five digits but fails the range; "080" gives 80.
bool parsePort(const std::string& s, std::optional<uint16_t>& out) {
    auto v = text::parseUnsigned(s, 5);
    if (!v || *v > 65535) return false;
    out = static_cast<uint16_t>(*v);
    return true;
}

// 0: go on, 1: done successfully (help, version), 2: usage error.
int parseArgs(int argc, char** argv, Options& o) {
    // Arguments are taken in order, so a later repeat of an option overrides an earlier one.
    // --help or --version returns at once, even if later arguments are bad.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        bool inlineValue = false;
        // Only arguments starting with "--" are split, at their first '=': "--gateway-port=8080"
        // gives name and value, and "--log=" gives an empty value. "-h=x" stays whole and is
        // reported as unknown.
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inlineValue = true;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 1;
        }
        if (arg == "--version") {
            std::puts("tavex-portal-sim 1.0");
            return 1;
        }
        // Uses the inline value when there is one; otherwise it takes the next argument, whatever
        // it is. So "--log --help" logs to a file named --help.
        auto takeValue = [&]() -> bool {
            if (inlineValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        // Points at the Options field of a port option, or is null for every other option.
        std::optional<uint16_t>* port = arg == "--probe-port"     ? &o.probe
                                        : arg == "--gateway-port" ? &o.gateway
                                        : arg == "--tls-port"     ? &o.tls
                                        : arg == "--ntp-port"     ? &o.ntp
                                        : arg == "--update-port"  ? &o.update
                                        : arg == "--push-port"    ? &o.push
                                                                  : nullptr;
        // Unknown options are reported before a missing value is checked.
        bool known = port || arg == "--bind" || arg == "--scenario" || arg == "--log" ||
                     arg == "--ports-file" || arg == "--duration";
        if (!known) {
            std::fprintf(stderr, "tavex-portal-sim: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
        if (!takeValue()) {
            std::fprintf(stderr, "tavex-portal-sim: %s needs a value\n", arg.c_str());
            return 2;
        }
        if (port) {
            if (!parsePort(value, *port)) {
                std::fprintf(stderr, "tavex-portal-sim: %s: \"%s\" is not a port (0-65535)\n",
                             arg.c_str(), value.c_str());
                return 2;
            }
        } else if (arg == "--bind") {
            o.bind = value;
        } else if (arg == "--scenario") {
            o.scenarioFile = value;
        } else if (arg == "--log") {
            o.logFile = value;
        } else if (arg == "--ports-file") {
            o.portsFile = value;
        } else if (arg == "--duration") {
            // Seven digits allow up to 9,999,999 seconds. 0 is accepted and leaves the run without
            // a time limit.
            auto v = text::parseUnsigned(value, 7);
            if (!v) {
                std::fprintf(stderr,
                             "tavex-portal-sim: --duration: \"%s\" is not a number of "
                             "seconds\n",
                             value.c_str());
                return 2;
            }
            o.duration = static_cast<long>(*v);
        }
    }
    return 0;
}

// Writes to path plus ".tmp" and the process id, then renames that over path. A reader of path
// therefore sees either the old file or the whole new one. On any failure the temporary file is
// removed and error names path.
bool writeWhole(const std::string& path, const std::string& content, std::string& error) {
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) {
        error = tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fflush always runs, while fsync runs only when the write was complete and the flush
    // succeeded.
    ok = (std::fflush(f) == 0) && ok && ::fsync(fileno(f)) == 0;
    // fclose runs whatever happened before, so the stream is always released.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // parseArgs's 1 (help or version) becomes exit status 0, and its 2 stays 2.
    if (int r = parseArgs(argc, argv, o); r != 0) return r == 1 ? 0 : 2;

    SimConfig config;
    std::string error;
    // The file is read first so that --bind and the port options on the command line override its
    // values.
    if (!o.scenarioFile.empty() && !SimScenarioFile::load(o.scenarioFile, config, error)) {
        std::fprintf(stderr, "tavex-portal-sim: %s\n", error.c_str());
        return 2;
    }
    if (o.bind) config.bindAddress = *o.bind;
    std::string dotted;
    if (!text::loopbackAddress(config.bindAddress, dotted)) {
        std::fprintf(stderr,
                     "tavex-portal-sim: refusing to listen on \"%s\": only loopback addresses "
                     "(127.0.0.0/8 or localhost) are allowed\n",
                     config.bindAddress.c_str());
        return 2;
    }
    // Copies a port only when its option was given, leaving the file's value, or 0, otherwise.
    auto set = [](const std::optional<uint16_t>& v, uint16_t& p) {
        if (v) p = *v;
    };
    set(o.probe, config.ports.probe);
    set(o.gateway, config.ports.gateway);
    set(o.tls, config.ports.gatewayTls);
    set(o.ntp, config.ports.sntp);
    set(o.update, config.ports.update);
    set(o.push, config.ports.push);

    FILE* logFile = nullptr;
    if (o.logFile == "-") {
        // "-" shares standard error, which is never closed below.
        logFile = stderr;
    } else if (!o.logFile.empty()) {
        // Owner-only: the log holds whole exchanges (accounts, device identifiers). A log
        // kept from an earlier run with a wider mode is narrowed too.
        const int fd = ::open(o.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            struct stat st {};
            // Only a regular file is narrowed, and only when group or others have any bit. The new
            // mode keeps just the owner's read and write bits, so 0644 becomes 0600 and 0440
            // becomes 0400.
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
                ::fchmod(fd, st.st_mode & 0600);
            logFile = ::fdopen(fd, "a");
            // If fdopen fails, the descriptor is closed here, since no stream owns it.
            if (!logFile) ::close(fd);
        }
        if (!logFile) {
            // errno comes from whichever of open and fdopen failed.
            std::fprintf(stderr, "tavex-portal-sim: --log %s: %s\n", o.logFile.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    if (logFile)
        config.log = [logFile](const std::string& block) {
            std::fputs(block.c_str(), logFile);
            std::fflush(logFile);
        };

    // Signals are taken by sigtimedwait below; blocked before any server thread exists so that
    // none of them receives one.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Ignored process-wide, so a write to a peer that has gone returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    PortalSim sim(config);
    // A failure to start exits with 1, apart from the 2 of usage and configuration errors.
    if (!sim.start(error)) {
        std::fprintf(stderr, "tavex-portal-sim: %s\n", error.c_str());
        if (logFile && logFile != stderr) std::fclose(logFile);
        return 1;
    }
    // Read after start, so ports requested as 0 show the ones actually chosen.
    Ports p = sim.ports();
    std::string a = sim.bindAddress();
    std::printf("tavex-portal-sim listening on %s\n", a.c_str());
    std::printf("  probe        http://%s:%u/\n", a.c_str(), p.probe);
    std::printf("  gateway      http://%s:%u/  (gateway address %s)\n", a.c_str(), p.gateway,
                sim.gatewayAddress().c_str());
    std::printf("  gateway-tls  %s:%u\n", a.c_str(), p.gatewayTls);
    std::printf("  ntp          udp %s:%u\n", a.c_str(), p.sntp);
    std::printf("  update       http://%s:%u/TVCLIENT/UPDATE\n", a.c_str(), p.update);
    std::printf("  push         http://%s:%u/\n", a.c_str(), p.push);
    // Flushed so that a process reading standard output through a pipe sees the lines at once.
    std::fflush(stdout);
    if (!o.portsFile.empty()) {
        // The keys follow the scenario file's port names ("tls", "ntp") rather than the Ports
        // field names.
        std::string json = "{\"bind\": \"" + a + "\", \"probe\": " + std::to_string(p.probe) +
                           ", \"gateway\": " + std::to_string(p.gateway) +
                           ", \"tls\": " + std::to_string(p.gatewayTls) +
                           ", \"ntp\": " + std::to_string(p.sntp) +
                           ", \"update\": " + std::to_string(p.update) +
                           ", \"push\": " + std::to_string(p.push) + "}\n";
        if (!writeWhole(o.portsFile, json, error)) {
            std::fprintf(stderr, "tavex-portal-sim: --ports-file: %s\n", error.c_str());
            // The servers are stopped before exiting with 1; the log stream is left to process
            // exit.
            sim.stop();
            return 1;
        }
    }

    // 0 means no end time.
    std::time_t endAt = o.duration > 0 ? std::time(nullptr) + o.duration : 0;
    for (;;) {
        // In 200 ms slices, sigtimedwait returns a pending blocked signal at once, or -1 when the
        // slice runs out. The duration check below therefore runs about five times a second.
        timespec slice{0, 200 * 1000 * 1000};
        int sig = sigtimedwait(&signals, nullptr, &slice);
        if (sig == SIGINT || sig == SIGTERM) {
            std::fprintf(stderr, "tavex-portal-sim: %s, stopping\n", strsignal(sig));
            break;
        }
        // SIGHUP is ignored when no scenario file was given. A file that fails to load changes
        // nothing. A good one replaces accounts and scenario and sets each listed session online
        // again, while address, ports and unlisted sessions stay.
        if (sig == SIGHUP && !o.scenarioFile.empty()) {
            SimConfig fresh;
            if (SimScenarioFile::load(o.scenarioFile, fresh, error)) {
                sim.setAccounts(fresh.accounts);
                sim.setScenario(fresh.scenario);
                for (const auto& s : fresh.sessions)
                    sim.setOnline(s.account, s.minutes, s.trafficKiB, s.clientIp);
                std::fprintf(stderr, "tavex-portal-sim: scenario read again\n");
            } else {
                std::fprintf(stderr, "tavex-portal-sim: keeping the old scenario: %s\n",
                             error.c_str());
            }
        }
        // std::time has one-second resolution, so the run ends at most about one slice after the
        // whole seconds have passed.
        if (endAt && std::time(nullptr) >= endAt) break;
    }
    // The servers stop before the log is closed, so no server thread writes to a closed stream.
    sim.stop();
    if (logFile && logFile != stderr) std::fclose(logFile);
    return 0;
}
