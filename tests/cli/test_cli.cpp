// The command line end to end: in-process against the portal simulator, with a real settings file
// in a temporary data folder and a fake network state.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "CliOutput.h"
#include "ClientSettings.h"
#include "CoreDumpProbe.h"
#include "EngineResult.h"
#include "GatewayCertificates.h"
#include "Localization.h"
#include "NetworkStateSource.h"
#include "PortalSim.h"
#include "PrivateBus.h"
#include "Reachability.h"
#include "SettingFileController.h"
#include "TavexAuth.h"
#include "TavexCli.h"
#include "TestSupport.h"
#include "UpdateManager.h"
#include "UsageReadings.h"

using namespace std::chrono_literals;
using tavex::GatewayCertificates;
using tavexsim::LoginAnswer;
using tavexsim::Service;
namespace fs = std::filesystem;

namespace {

class FakeNetwork : public tavex::NetworkStateSource {
  public:
    explicit FakeNetwork(bool wired) : wired_(wired) {}
    std::optional<tavex::NetworkSnapshot> snapshot() const override {
        tavex::NetworkSnapshot s;
        tavex::NetworkLink lo;
        lo.name = "lo";
        lo.up = lo.loopback = lo.hasIpv4 = true;
        s.links.push_back(lo);
        if (wired_) {
            tavex::NetworkLink eth;
            eth.name = "eth0";
            eth.up = eth.ethernetClass = eth.hasIpv4 = true;
            s.links.push_back(eth);
            s.defaultRouteInterface = "eth0";
        }
        return s;
    }
    std::optional<std::string> ssid(const std::string&) const override { return std::nullopt; }

  private:
    bool wired_;
};

using Args = std::vector<std::string>;

Args operator+(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Printed text with the questions the tests ask of it.
struct Text : std::string {
    Text() = default;
    Text(std::string s) : std::string(std::move(s)) {}
    Text(const char* s) : std::string(s) {}
    bool contains(std::string_view part) const { return find(part) != npos; }
    bool contains(char c) const { return find(c) != npos; }
    bool isEmpty() const { return empty(); }
    bool startsWith(std::string_view head) const { return compare(0, head.size(), head) == 0; }
    bool endsWith(std::string_view tail) const {
        return size() >= tail.size() && compare(size() - tail.size(), tail.size(), tail) == 0;
    }
    size_t count(std::string_view part) const {
        size_t n = 0;
        for (size_t at = find(part); at != npos; at = find(part, at + part.size())) ++n;
        return n;
    }
    size_t count(char c) const { return static_cast<size_t>(std::count(begin(), end(), c)); }
    // Its lines, without the empty ones.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(*this);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    }
};

Json::Value parseJson(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) return {};
    return root;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

long countOf(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<long>(std::count(list.begin(), list.end(), item));
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list) out += (out.empty() ? "" : " ") + s;
    return out;
}

bool startsWith(const std::string& text, std::string_view head) {
    return text.compare(0, head.size(), head) == 0;
}

bool endsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

bool makePath(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return fs::is_directory(path, ec);
}

struct Output {
    int exit = -1;
    Text out;
    Text err;
    Json::Value json() const { return parseJson(out); }
};

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        tavexsim::SimConfig c;
        c.accounts = {{"alice", "secret", LoginAnswer{}}};
        sim = std::make_unique<tavexsim::PortalSim>(c);
        std::string error;
        ASSERT_TRUE(sim->start(error)) << error;
        ASSERT_TRUE(dir.ok());
    }
    void TearDown() override { TavexAuth::waitForUpdateReports(10000); }

    Args simOptions() const {
        auto p = sim->ports();
        return {"--probe",    "127.0.0.1:" + std::to_string(p.probe),
                "--tls-port", std::to_string(tlsPort ? tlsPort : p.gatewayTls),
                "--ntp-port", std::to_string(p.sntp),
                "--update",   "127.0.0.1:" + std::to_string(p.update)};
    }

    Output run(Args args, const std::string& input = {}, bool wired = true,
               const std::atomic<bool>* stop = nullptr,
               const std::function<void(tavex::TavexCli::Environment&)>& adjust = nullptr) {
        Output o;
        std::ostringstream out, err;
        std::istringstream in(input);
        tavex::Reachability reach(std::make_shared<FakeNetwork>(wired));
        tavex::TavexCli::Environment env;
        env.dataDir = dataDir();
        env.out = &out;
        env.err = &err;
        env.in = &in;
        env.reachability = &reach;
        env.stopRequested = stop;
        env.watchNetworkChanges = false;
        if (adjust) adjust(env);
        o.exit = tavex::TavexCli(env).run(args + simOptions());
        o.out = out.str();
        o.err = err.str();
        return o;
    }
    std::string dataDir() const { return dir.path() + "/tavex"; }
    Output login(const std::string& password = "secret", Args extra = {}) {
        return run(Args{"login", "--account", "alice", "--password-stdin"} + extra,
                   password + "\n");
    }
    // Turns reconnect on with the password it needs (none is stored yet).
    Output reconnectOn(const std::string& password = "secret") {
        return run({"set", "reconnect", "on", "--password-stdin"}, password + "\n");
    }
    std::optional<std::string> setting(const char* key) {
        return tavex::SettingFileController(dataDir()).readParamInSettingFile(key);
    }
    std::optional<std::string> storedPassword() {
        return tavex::ClientSettings::decode(setting("TavexPass"));
    }

    // A `tavex watch` running in a thread of its own until finish(), which gives its output.
    class Watcher {
      public:
        Watcher(Cli& cli, const Args& args,
                const std::function<void(tavex::TavexCli::Environment&)>& adjust = nullptr)
            : thread_([this, &cli, args, adjust] {
                  output_ = cli.run(args, {}, true, &stop_, adjust);
              }) {}
        ~Watcher() {
            if (thread_.joinable()) finish();
        }
        Output finish() {
            stop_ = true;
            thread_.join();
            return output_;
        }

      private:
        std::atomic<bool> stop_{false};
        Output output_;
        std::thread thread_;
    };
    // The event names of a `watch --json`, in order.
    static std::vector<std::string> events(const Output& watch) {
        std::vector<std::string> names;
        for (const std::string& line : watch.out.lines())
            names.push_back(parseJson(line)["event"].asString());
        return names;
    }
    // Reads a password from a "terminal" that answers `typed`, counting the prompts.
    std::function<void(tavex::TavexCli::Environment&)> terminal(int* prompts,
                                                                const std::string& typed = "secret") {
        return [prompts, typed](tavex::TavexCli::Environment& env) {
            env.inputIsTerminal = true;
            env.readSecret = [prompts, typed](const std::string&) {
                ++*prompts;
                return typed;
            };
        };
    }
    size_t logins() const { return sim->records(Service::GatewayTls).size(); }
    // Waits `ms` while a watch runs.
    static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    std::unique_ptr<tavexsim::PortalSim> sim;
    testutil::TempDir dir;
    unsigned short tlsPort = 0;  // the simulator's unless set
};

// A fingerprint as the command line shows it.
std::string display(const std::string& sha256) {
    return GatewayCertificates::display(sha256);
}

// The fingerprint the certificates file holds for a TLS endpoint, read as any reader would.
std::string fingerprintIn(const std::string& file, const std::string& endpoint) {
    const Json::Value root = testutil::loadJson(file);
    return root.isObject() && root["endpoints"].isObject() ? root["endpoints"][endpoint].asString()
                                                          : std::string();
}

TEST_F(Cli, LoginStatusLogout) {
    Output in = login();
    ASSERT_EQ(in.exit, 0) << in.err;
    std::string gateway = std::string(sim->gatewayAddress());
    EXPECT_TRUE(in.out.contains(gateway)) << in.out;
    EXPECT_TRUE(in.out.contains(tavex::L("Used time:")));
    // Gateway and account are stored coded, never in clear; with "remember" off the password is
    // not stored at all.
    for (const char* key : {"TavexUrl", "TavexUsername"}) {
        ASSERT_TRUE(setting(key).has_value()) << key;
        EXPECT_FALSE(Text(*setting(key)).contains("alice"));
    }
    EXPECT_FALSE(storedPassword().has_value());
    ASSERT_TRUE(sim->waitForRecords(Service::Update, 1, 5s));  // the report was not lost

    Output status = run({"status"});
    EXPECT_EQ(status.exit, 0);
    EXPECT_TRUE(status.out.contains(tavex::L("MByte")));

    Output logout = run({"logout"});
    EXPECT_EQ(logout.exit, 0) << logout.err;
    EXPECT_EQ(setting("TavexUrl").value_or(""), "");  // stored empty
    EXPECT_FALSE(sim->session("alice").has_value());
    EXPECT_EQ(run({"status"}).exit, 1);
}

TEST_F(Cli, JsonShapes) {
    Output bad = run({"--json", "login", "--account", "alice", "--password-stdin"}, "wrong\n");
    EXPECT_EQ(bad.exit, 1);
    Json::Value j = bad.json();
    EXPECT_EQ(j["result"].asInt(), -108);
    EXPECT_EQ(j["message"].asString(), tavex::L("TvClient_InvalidAccountOrPwd"));
    EXPECT_TRUE(j["gateway"].isString());
    EXPECT_EQ(bad.out.count('\n'), 1);

    Output good = login("secret", {"--json"});
    j = good.json();
    EXPECT_EQ(good.exit, 0);
    EXPECT_EQ(j["result"].asInt(), 0);
    EXPECT_TRUE(j["message"].isNull());
    EXPECT_EQ(j["gateway"].asString(), sim->gatewayAddress());
    EXPECT_TRUE(j["stored"].asBool());
    EXPECT_FALSE(j["alreadyOnline"].asBool());
    EXPECT_TRUE(j["minutes"].isDouble() && j["mib"].isDouble()) << good.out;

    j = run({"--json", "status"}).json();
    EXPECT_EQ(j.getMemberNames(), (std::vector<std::string>{"figuresKnown", "flow", "gateway", "mib", "minutes", "online",
                                     "state", "time"}));
    EXPECT_TRUE(j["online"].asBool());
    EXPECT_TRUE(j["figuresKnown"].asBool());
    EXPECT_EQ(j["state"].asString(), "online");
    EXPECT_EQ(Text(j["flow"].asString()).count('.'), 1u);
    EXPECT_TRUE(j["mib"].isDouble());

    j = run({"--json", "logout"}).json();
    EXPECT_EQ(j.getMemberNames(), (std::vector<std::string>{"gateway", "message", "result"}));
    EXPECT_EQ(j["result"].asInt(), 0);
    EXPECT_FALSE(j["message"].asString().empty());

    // Usage errors and the version answer in JSON too, one object each.
    Output usage = run({"--json", "status", "extra"});
    EXPECT_EQ(usage.exit, 2);
    EXPECT_TRUE(usage.json()["error"].isString()) << usage.out;
    EXPECT_TRUE(usage.err.isEmpty());
    Output version = run({"--json", "--version"});
    EXPECT_EQ(version.json()["version"].asString(), std::string(TAVEX_BUILD_VERSION));
    EXPECT_EQ(run({"--version"}).out, std::string("tavex " TAVEX_BUILD_VERSION "\n"));
}

// The status page's figures as the gateway writes them, through `tavex status`: the texts as the
// engine holds them, numbers only for plain counts, gateway bytes escaped on the terminal, and an
// empty figure taken as no answer.
TEST_F(Cli, StatusShowsTheFiguresAsTheGatewayWritesThem) {
    ASSERT_EQ(login().exit, 0);
    const Json::Value null;
    const std::string min = " " + tavex::L("Min"), mib = " " + tavex::L("MByte");
    const struct {
        const char* time;  // written between the page's quotes
        const char* flow;
        bool online;
        const char* timeText;
        const char* flowText;
        Json::Value minutes;
        Json::Value mib;
        std::string timeShown;  // the text output's figures, or the message when not online
        std::string flowShown;
    } cases[] = {
        {"  125\r\n", "1536", true, "125", "1.500", 125, 1.5, "125" + min, "1.500" + mib},
        {"1:05", "1536", true, "1:05", "1.500", null, 1.5, "1:05" + min, "1.500" + mib},
        {"abc", "xyz", true, "abc", "0.000", null, null, "abc" + min, "0.000" + mib},
        {"   ", "2048", true, "", "2.000", null, 2, "unknown", "2.000" + mib},
        {"0", "4294967296", true, "0", "2097151.999", 0, null, "0" + min, "2097151.999" + mib},
        {"3\x1b[2J", "-1536", true, "3\x1b[2J", "-1.500", null, null, "3\\x1b[2J" + min,
         "-1.500" + mib},
        {"", "1536", false, "", "", null, null, "did not answer", ""},
        {"5", "", false, "", "", null, null, "did not answer", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.time) + " / " + c.flow);
        sim->updateScenario([&](tavexsim::Scenario& s) {
            s.statusTime = std::string(c.time);
            s.statusFlow = std::string(c.flow);
        });
        Output json = run({"--json", "status"});
        EXPECT_EQ(json.exit, c.online ? 0 : 1);
        const Json::Value j = json.json();
        EXPECT_EQ(j["online"].asBool(), c.online) << json.out;
        EXPECT_EQ(j["state"].asString(), c.online ? "online" : "no-answer");
        EXPECT_EQ(j["time"].asString(), std::string(c.timeText));
        EXPECT_EQ(j["flow"].asString(), std::string(c.flowText));
        EXPECT_EQ(j["minutes"], c.minutes);
        EXPECT_EQ(j["mib"], c.mib);
        if (c.online)
            EXPECT_EQ(j["figuresKnown"].asBool(), c.minutes.isDouble() && c.mib.isDouble());
        else
            EXPECT_TRUE(Text(j["detail"].asString()).contains("figure")) << json.out;
        EXPECT_FALSE(json.out.contains('\x1b')) << "escaped in the JSON text too";

        Output text = run({"status"});
        if (c.online) {
            EXPECT_TRUE(text.out.contains(tavex::L("Used time:") + " " + c.timeShown + "\n"))
                << text.out;
            EXPECT_TRUE(text.out.contains(tavex::L("Used flux:") + " " + c.flowShown + "\n"))
                << text.out;
        } else {
            EXPECT_TRUE(text.err.contains(c.timeShown)) << text.err;
        }
        EXPECT_FALSE(text.out.contains('\x1b'));
    }
}

// Only what the gateway accepted is stored: an account found online was not asked about, so a
// wrong password typed then must not replace the good one.
TEST_F(Cli, AlreadyOnlineKeepsWhatIsStored) {
    ASSERT_EQ(run({"set", "remember", "on"}).exit, 0);
    ASSERT_EQ(login().exit, 0);
    Output again = login("a-typo");
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_TRUE(
        again.out.contains("Already online at " + std::string(sim->gatewayAddress())))
        << again.out;
    EXPECT_EQ(storedPassword(), std::string("secret"));
    EXPECT_EQ(sim->records(Service::GatewayTls).size(), 1u);  // no second login request
    EXPECT_FALSE(login("a-typo", {"--json"}).json()["stored"].asBool());
}

TEST_F(Cli, RememberDecidesWhetherThePasswordIsKept) {
    ASSERT_EQ(login().exit, 0);
    ASSERT_EQ(run({"logout"}).exit, 0);
    EXPECT_FALSE(storedPassword().has_value());
    // Remember off: no password to use.
    Output refused = run({"login"});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_TRUE(refused.err.contains(tavex::L("Please enter your password")));

    ASSERT_EQ(run({"set", "remember", "on"}).exit, 0);
    ASSERT_EQ(login().exit, 0);
    ASSERT_EQ(run({"logout"}).exit, 0);
    Output again = run({"login"});  // the stored account and password
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(sim->records(Service::GatewayTls).size(), 3u);

    // Turning remember off erases the password and the switches that need it.
    ASSERT_EQ(run({"set", "reconnect", "on"}).exit, 0);
    Json::Value j = run({"--json", "set", "remember", "off"}).json();
    EXPECT_FALSE(j["reconnect"].asBool());
    EXPECT_FALSE(storedPassword().has_value());
    EXPECT_FALSE(run({"--json", "show"}).json()["passwordStored"].asBool());
    // Reconnecting needs the password: without one to store, nothing is turned on; with one,
    // it is stored and remember is turned on.
    Output refusedSwitch = run({"--json", "set", "reconnect", "on"});
    EXPECT_EQ(refusedSwitch.exit, 1);
    EXPECT_TRUE(Text(refusedSwitch.json()["error"].asString()).contains("password"));
    EXPECT_FALSE(run({"--json", "show"}).json()["reconnect"].asBool());
    ASSERT_EQ(reconnectOn().exit, 0);
    EXPECT_TRUE(run({"--json", "show"}).json()["reconnect"].asBool());
    EXPECT_TRUE(run({"--json", "show"}).json()["remember"].asBool());
    EXPECT_EQ(storedPassword(), std::string("secret"));
}

TEST_F(Cli, ChecksBeforeAnyRequest) {
    const std::string longName(300, 'a');
    const struct {
        Args args;
        std::string input;
        bool wired;
        std::string expected;
    } cases[] = {
        {{"login", "--account", "alice", "--password-stdin"},
         "secret\n",
         false,
         tavex::L("TvClient_NetworkError")},
        {{"login", "--password-stdin"}, "secret\n", true, tavex::L("Please enter your username")},
        {{"login", "--account", "alice", "--password-stdin"},
         "\n",
         true,
         tavex::L("Please enter your password")},
        // A form over the protocol's limit would be cut and refused as a wrong password.
        {{"login", "--account", longName, "--password-stdin"}, "secret\n", true, "255"},
    };
    for (const auto& c : cases) {
        Output o = run(c.args, c.input, c.wired);
        EXPECT_EQ(o.exit, 1);
        EXPECT_TRUE(o.err.contains(c.expected))
            << c.expected << ": " << o.err;
    }
    EXPECT_TRUE(sim->records().empty());
    EXPECT_FALSE(setting("TavexUsername").has_value());
    // The relaxed check is for a simulated portal only, and works there.
    EXPECT_EQ(run({"login", "--account", "alice", "--password-stdin", "--skip-network-check"},
                  "secret\n", false)
                  .exit,
              0);
}

TEST_F(Cli, SwitchesKeepTheirInvariant) {
    // Sign-in and reconnect need a password: it comes with them while none is stored.
    const struct {
        const char* name;
        const char* value;
        const char* password;
        bool remember, signIn, reconnect;
    } steps[] = {
        {"sign-in", "on", "secret", true, true, false},
        {"remember", "off", nullptr, false, false, false},
        {"remember", "on", nullptr, true, false, false},
        {"reconnect", "on", "secret", true, false, true},
        {"sign-in", "on", nullptr, true, true, true},
        {"sign-in", "off", nullptr, true, false, true},
    };
    for (const auto& s : steps) {
        Args args{"--json", "set", s.name, s.value};
        if (s.password) args.push_back("--password-stdin");
        Output o = run(args, s.password ? std::string(s.password) + "\n" : std::string());
        ASSERT_EQ(o.exit, 0) << s.name << " " << s.value << ": " << o.out;
        Json::Value j = o.json();
        EXPECT_EQ(j["remember"].asBool(), s.remember) << s.name << " " << s.value;
        EXPECT_EQ(j["signIn"].asBool(), s.signIn) << s.name << " " << s.value;
        EXPECT_EQ(j["reconnect"].asBool(), s.reconnect) << s.name << " " << s.value;
    }
    EXPECT_EQ(setting("TavexSignIn"), "NO");
    EXPECT_EQ(setting("TavexRememberPass"), "YES");
    EXPECT_EQ(setting("TavexReconnect"), "YES");
}

TEST_F(Cli, UsageErrors) {
    const Args cases[] = {
        {},
        {"frobnicate"},
        {"status", "--interval", "5"},
        {"login", "--gateway", "bad host\r\n"},
        {"watch", "--interval", "0"},
        // A value that is missing or is the next option; extra words.
        {"login", "--account", "--password-stdin"},
        {"login", "--account"},
        {"status", "extra"},
        {"logout", "now"},
        {"set", "remember"},
        {"set", "remember", "maybe"},
        {"set", "colour", "on"},
        {"status", "--colour"},
        {"--json=yes", "status"},
    };
    for (const Args& args : cases) {
        Output o = run(args);
        EXPECT_EQ(o.exit, 2) << joined(args);
        EXPECT_TRUE(o.out.isEmpty()) << joined(args);
    }
    EXPECT_FALSE(setting("TavexUsername").has_value());
    // An account name that starts with '-' is still possible, spelled out.
    EXPECT_EQ(run({"login", "--account=-x", "--password-stdin"}, "p\n").exit, 1);
    EXPECT_TRUE(sim->records(Service::GatewayTls).size() == 1u);
    Output help = run({"watch", "--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_TRUE(help.out.contains("--interval"));
}

// A write that fails is said, with the path and the reason; a login whose details could not be
// stored says how to end it.
TEST_F(Cli, FailedSettingsWritesAreReported) {
    ASSERT_TRUE(makePath(dataDir() + "/TavexConfig"));  // a directory in the file's place
    Output set = run({"set", "remember", "on"});
    EXPECT_EQ(set.exit, 1);
    EXPECT_TRUE(set.err.contains(dataDir() + "/TavexConfig")) << set.err;
    EXPECT_FALSE(set.out.contains(tavex::L("Remember my password")));

    const std::string gateway = std::string(sim->gatewayAddress());
    Output in = login();
    EXPECT_EQ(in.exit, 1);
    EXPECT_TRUE(in.out.contains(gateway));
    EXPECT_TRUE(in.err.contains("tavex logout --gateway " + gateway)) << in.err;
    Output out = run({"logout", "--gateway", gateway});
    EXPECT_EQ(out.exit, 0) << out.err;
    EXPECT_FALSE(sim->session("alice").has_value());

    Output again = login("secret", {"--json"});
    Json::Value j = again.json();
    EXPECT_EQ(again.exit, 1);
    EXPECT_FALSE(j["stored"].asBool()) << again.out;
    EXPECT_TRUE(Text(j["error"].asString()).contains("TavexConfig")) << again.out;
}

// The settings file a link to a file elsewhere (in real life: one that is not the user's):
// neither showing nor setting follows it, and both say why.
TEST_F(Cli, ASettingsFileThatIsALinkIsNeitherReadNorWritten) {
    ASSERT_TRUE(makePath(dataDir()));
    const std::string elsewhere = dir.path() + "/elsewhere";
    writeFile(elsewhere, "TavexSignIn:=YES;\n");
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (dataDir() + "/TavexConfig").c_str()), 0);

    Output show = run({"show"});
    EXPECT_EQ(show.exit, 0);
    EXPECT_TRUE(show.err.contains(dataDir() + "/TavexConfig") && show.err.contains("symbolic link"))
        << show.err;
    EXPECT_TRUE(show.out.contains(tavex::L("Sign in Automatically") + ": " + "off"))
        << show.out;
    Output set = run({"set", "remember", "on"});
    EXPECT_EQ(set.exit, 1);
    EXPECT_TRUE(set.err.contains("symbolic link")) << set.err;

    EXPECT_EQ(testutil::readFile(elsewhere), "TavexSignIn:=YES;\n");
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(fs::is_symlink(dataDir() + "/TavexConfig"));
}

TEST_F(Cli, UnreadableSettingsAreSetAsideAndSaidOnce) {
    ASSERT_TRUE(makePath(dataDir()));
    writeFile(dataDir() + "/TavexConfig", std::string("TavexSignIn:=YES;\n\xff\xfe\x00\x01", 22));
    Output first = run({"show"});
    EXPECT_EQ(first.exit, 0);
    EXPECT_TRUE(first.err.contains("TavexConfig.unreadable")) << first.err;
    EXPECT_TRUE(fs::exists(dataDir() + "/TavexConfig.unreadable"));
    Output second = run({"show"});
    EXPECT_FALSE(second.err.contains("unreadable")) << second.err;
    EXPECT_TRUE(second.out.contains(dataDir() + "/TavexConfig"));
}

TEST_F(Cli, FailuresNameTheirCauseWithVerbose) {
    unsigned short closed = 0;
    int fd = testutil::listenLoopback(closed);
    ASSERT_GE(fd, 0);
    ::close(fd);  // nothing listens there now
    // The gateway was found, but its login port refused: the detail says so.
    tlsPort = closed;
    Json::Value j =
        run({"--json", "login", "--account", "alice", "--password-stdin"}, "secret\n").json();
    EXPECT_EQ(j["result"].asInt(), -103);
    EXPECT_TRUE(Text(j["detail"].asString()).contains(":" + std::to_string(closed)))
        << j["detail"].asString();
    Output text = run({"-v", "login", "--account", "alice", "--password-stdin"}, "secret\n");
    EXPECT_TRUE(text.err.contains(":" + std::to_string(closed))) << text.err;
    tlsPort = 0;

    // Not logged in at a gateway that answers, against a gateway that does not.
    const std::string gateway = std::string(sim->gatewayAddress());
    j = run({"--json", "status", "--gateway", gateway}).json();
    EXPECT_EQ(j["state"].asString(), "not-logged-in");
    j = run({"--json", "status", "--gateway", "127.0.0.1:" + std::to_string(closed)}).json();
    EXPECT_EQ(j["state"].asString(), "no-answer");
    EXPECT_TRUE(j["minutes"].isNull());
}

TEST_F(Cli, ProgressOnATerminalOnly) {
    auto terminal = [](tavex::TavexCli::Environment& env) { env.errorIsTerminal = true; };
    Output shown = run({"login", "--account", "alice", "--password-stdin"}, "secret\n", true,
                       nullptr, terminal);
    EXPECT_TRUE(shown.err.contains("Finding the gateway")) << shown.err;
    Output quiet = run({"--json", "logout"}, {}, true, nullptr, terminal);
    EXPECT_TRUE(quiet.err.isEmpty()) << quiet.err;
    EXPECT_FALSE(login().err.contains("Logging in"));  // not a terminal
}

TEST_F(Cli, InterruptAtThePasswordPromptEndsAt130) {
    std::atomic<bool> stop{false};
    Output o = run({"login", "--account", "alice"}, {}, true, &stop,
                   [&](tavex::TavexCli::Environment& env) {
                       env.inputIsTerminal = true;
                       env.readSecret = [&](const std::string&) {
                           stop = true;  // Ctrl-C while typing
                           return std::string();
                       };
                   });
    EXPECT_EQ(o.exit, 130);
    EXPECT_TRUE(sim->records().empty());
    EXPECT_FALSE(fs::exists(dataDir() + "/TavexConfig"));
}

// The real program, interrupted while the login waits for a silent time service: it ends with
// 130 before the login is made, and writes nothing.
TEST_F(Cli, InterruptDuringALoginEndsAt130) {
    sim->updateScenario([](tavexsim::Scenario& s) { s.sntp = tavexsim::SntpMode::Silent; });
    testutil::ChildProcess p;
    ASSERT_TRUE(p.start(Args{TAVEX_CLI_PATH, "login", "--account", "alice", "--password-stdin",
                             "--skip-network-check"} +
                            simOptions(),
                        {{"XDG_DATA_HOME", dir.path()}}, "secret\n"));
    ASSERT_TRUE(sim->waitForRecords(Service::Sntp, 1, 10s)) << p.output();
    p.signal(SIGINT);
    // Far less than the time service's 3 s; an end by a signal or no end at all reads -1.
    int status = -1;
    const std::string printed = p.finish(2500ms, &status);
    EXPECT_EQ(status, 130) << printed;
    // The TLS leg may have begun beside the time query, but no login was made.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(sim->session("alice").has_value());
    EXPECT_FALSE(fs::exists(dir.path() + "/tavex/TavexConfig"));
}

// The real program's watch, between two checks an hour apart: SIGINT and SIGTERM wake it at
// once, and it ends cleanly, with its last line and status 0.
TEST_F(Cli, ASignalEndsTheWatchAtOnceAndCleanly) {
    ASSERT_EQ(login().exit, 0);
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const size_t checks = sim->records(Service::Gateway).size();
        testutil::ChildProcess p;
        ASSERT_TRUE(p.start(Args{TAVEX_CLI_PATH, "--json", "watch", "--interval", "3600",
                                 "--skip-network-check"} +
                                simOptions(),
                            {{"XDG_DATA_HOME", dir.path()}}));
        ASSERT_TRUE(sim->waitForRecords(Service::Gateway, checks + 1, 10s)) << p.output();
        ASSERT_TRUE(p.readUntil([](const std::string& o) { return Text(o).contains("\"online\""); },
                                5s))
            << p.output();
        p.signal(sig);
        int status = -1;
        const Text printed = p.finish(2s, &status);
        EXPECT_EQ(status, 0) << printed;
        EXPECT_TRUE(printed.contains("\"event\":\"stopped\"")) << printed;
    }
}

// The real program, crashed while its login waits in the TLS handshake with the password read:
// it leaves no core dump that would hold copies of the password.
TEST_F(Cli, ACrashDuringALoginLeavesNoCoreDump) {
    if (const std::string why = testutil::coreDumpsUnobservable(); !why.empty())
        GTEST_SKIP() << why;
    sim->updateScenario(
        [](tavexsim::Scenario& s) { s.tlsHostile = tavexsim::HostileMode::Silent; });
    testutil::TempDir cwd;
    ASSERT_TRUE(cwd.ok());
    const std::string canary = "Canary-Password-4711";
    const auto r = testutil::crashAndCollect(
        Args{TAVEX_CLI_PATH, "login", "--account", "alice", "--password-stdin",
             "--skip-network-check"} +
            simOptions(),
        {{"XDG_DATA_HOME", dir.path()}}, cwd.path(), canary + "\n",
        [&] { EXPECT_TRUE(sim->waitForRecords(Service::GatewayTls, 1, 10s)); });
    EXPECT_TRUE(r.crashed);
    EXPECT_TRUE(r.files.empty()) << joined(r.files)
                                 << (Text(r.core).contains(canary) ? ", holding the password" : "");
}

TEST_F(Cli, WatchLogsInAgainAndBacksOffWhileRefused) {
    ASSERT_EQ(run({"set", "remember", "on"}).exit, 0);
    ASSERT_EQ(reconnectOn().exit, 0);
    ASSERT_EQ(login().exit, 0);

    std::atomic<bool> stop{false};
    Output watch;
    std::thread service([&] { watch = run({"watch", "--interval", "1"}, {}, true, &stop); });
    // It restores the login and queries the status.
    EXPECT_TRUE(sim->waitForRecords(Service::Gateway, 1, 10s));
    // The gateway drops the client: the watch logs in again.
    sim->endAllSessions();
    EXPECT_TRUE(sim->waitForRecords(Service::GatewayTls, 2, 15s));
    // Now the gateway refuses: attempts come after 1 s, then 2 s, ...
    sim->putAccount({"alice", "secret", LoginAnswer::result("05")});
    sim->endAllSessions();
    EXPECT_TRUE(sim->waitForRecords(Service::GatewayTls, 5, 20s));
    stop = true;
    service.join();
    EXPECT_EQ(watch.exit, 0);
    std::string log = watch.err;
    EXPECT_NE(log.find("Trying again in 1 s"), std::string::npos) << log;
    EXPECT_NE(log.find("Trying again in 2 s"), std::string::npos) << log;
    EXPECT_NE(log.find(tavex::L("TvClient_AccountBreakOff")), std::string::npos)
        << log;
}

// A deliberate logout is not undone by a running watch; the next login ends the pause.
TEST_F(Cli, LogoutPausesWatchUntilTheNextLogin) {
    ASSERT_EQ(reconnectOn().exit, 0);
    ASSERT_EQ(login().exit, 0);
    const size_t before = sim->records(Service::Gateway).size();
    std::atomic<bool> stop{false};
    Output watch;
    std::thread service([&] {
        watch = run({"--json", "watch", "--interval", "1"}, {}, true, &stop);
    });
    EXPECT_TRUE(sim->waitForRecords(Service::Gateway, before + 1, 10s));
    ASSERT_EQ(run({"logout"}).exit, 0);
    // Several intervals pass without a login request.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(sim->records(Service::GatewayTls).size(), 1u);
    ASSERT_EQ(login().exit, 0);
    const size_t after = sim->records(Service::Gateway).size();
    EXPECT_TRUE(sim->waitForRecords(Service::Gateway, after + 2, 15s));  // watching again
    stop = true;
    service.join();
    EXPECT_EQ(watch.exit, 0);
    EXPECT_EQ(sim->records(Service::GatewayTls).size(), 2u);
    // One JSON object a line, each naming its event.
    std::vector<std::string> events;
    for (const std::string& line : watch.out.lines()) {
        Json::Value j = parseJson(line);
        ASSERT_TRUE(j.isMember("event")) << line;
        events.push_back(j["event"].asString());
    }
    EXPECT_TRUE(contains(events, "paused")) << watch.out;
    EXPECT_TRUE(contains(events, "resumed")) << joined(events);
    EXPECT_FALSE(contains(events, "logging-in")) << joined(events);
}

// Characters that must never reach a terminal raw from text output: every control but the line
// ends the program writes itself, and the characters that turn a line around or break it.
// (UTF-8 read here on its own, not with the program's decoder.)
std::string rawControls(const std::string& text) {
    std::string found;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
        char32_t u = length == 1 ? lead : lead & (0x7f >> length);
        for (size_t k = 1; k < length && i + k < text.size(); ++k)
            u = (u << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        i += length;
        if (u == '\n') continue;
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || (u >= 0x202a && u <= 0x202e) ||
            (u >= 0x2066 && u <= 0x2069) || u == 0x2028 || u == 0x2029) {
            char name[16];
            std::snprintf(name, sizeof name, "U+%04x ", static_cast<unsigned>(u));
            found += name;
        }
    }
    return found;
}

bool startsALine(const std::string& text, const std::string& head) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (startsWith(line, head)) return true;
    return false;
}

// Blanks at both ends removed and every run of them inside made one space.
std::string simplified(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string word; in >> word;) out += (out.empty() ? "" : " ") + word;
    return out;
}

// The days the window's chart shows, as a table and as JSON: every day up to today, today last,
// one without readings as zeros; a count of days out of range is a usage error.
TEST_F(Cli, UsagePrintsTheKeptDaysAsATable) {
    if (!tavex::UsageReadings::kept()) GTEST_SKIP() << "this build keeps no daily usage";
    const std::string today = tavex::UsageReadings::today();
    const std::string yesterday = tavex::UsageReadings::shifted(today, -1);
    ASSERT_TRUE(makePath(dataDir()));
    {
        tavex::UsageReadings r(dataDir() + "/" + tavex::UsageReadings::kFileName);
        ASSERT_TRUE(r.add(today, 47, 70.5)) << r.error();
        ASSERT_TRUE(r.add(tavex::UsageReadings::shifted(today, -2), 3, 1)) << r.error();
    }
    Output table = run({"usage", "--days", "2"});
    ASSERT_EQ(table.exit, 0) << table.err;
    const std::vector<std::string> lines = table.out.lines();
    ASSERT_EQ(lines.size(), 4u) << table.out;
    EXPECT_TRUE(startsWith(lines[1], yesterday));
    EXPECT_TRUE(endsWith(simplified(lines[1]), " 0 0.000")) << lines[1];
    EXPECT_EQ(simplified(lines[2]), today + " 47 70.500");
    EXPECT_TRUE(endsWith(simplified(lines[3]), " 47 70.500")) << "the total of the days shown";

    Json::Value j = run({"--json", "usage", "--days", "3"}).json();
    const Json::Value days = j["days"];
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[2]["date"].asString(), today);
    EXPECT_EQ(days[2]["minutes"].asDouble(), 47);
    EXPECT_EQ(days[0]["mib"].asDouble(), 1);
    EXPECT_EQ(j["totalMinutes"].asDouble(), 50);
    EXPECT_TRUE(Text(j["file"].asString()).endsWith("TavexUsage.db"));

    for (const char* days : {"0", "401", "x"}) {
        Output bad = run({"usage", "--days", days});
        EXPECT_EQ(bad.exit, 2) << days;
        EXPECT_TRUE(bad.err.contains("--days")) << bad.err;
    }
}

// Trust on first use: the first login remembers the gateway's certificate, a renewed one is
// warned of and remembered, strict mode refuses it before anything is sent.
TEST_F(Cli, CertificateTrustOnFirstUse) {
    const std::string endpoint = "127.0.0.1:" + std::to_string(sim->ports().gatewayTls);
    const std::string file = dataDir() + "/TavexCertificates";
    std::string error;
    auto renew = [&] {
        ASSERT_TRUE(sim->renewIdentity(error)) << error;
        sim->endAllSessions();
    };
    auto remembered = [&] { return display(fingerprintIn(file, endpoint)); };
    auto loginRequests = [&] {
        size_t n = 0;
        for (const auto& r : sim->records(Service::GatewayTls)) n += r.method == "POST";
        return n;
    };

    Output first = login();
    ASSERT_EQ(first.exit, 0) << first.err;
    EXPECT_FALSE(first.err.contains("certificate")) << first.err;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string a = remembered();
    EXPECT_EQ(a.size(), 95);
    Output show = run({"show"});
    EXPECT_TRUE(show.out.contains(a)) << show.out;
    EXPECT_TRUE(show.out.contains(file));
    EXPECT_TRUE(show.out.contains("Strict certificate check: on")) << "strict by default";
    EXPECT_EQ(run({"--json", "show"}).json()["strictCertificate"], true);

    // By default another certificate is refused, named, and gets no byte of the form: the
    // gateway's side of that connection ends with nothing read.
    renew();
    const size_t sent = loginRequests();
    Output refusedJson = login("secret", {"--json"});
    EXPECT_EQ(refusedJson.exit, 1);
    Json::Value j = refusedJson.json();
    EXPECT_EQ(j["result"], engine_result::kCertificateRefused);
    EXPECT_EQ(j["certificate_changed"], true);
    EXPECT_EQ(display(j["previous_certificate_sha256"].asString()), a);
    const std::string b0 = display(j["certificate_sha256"].asString());
    ASSERT_TRUE(sim->waitForRecords(Service::GatewayTls, 2, 5s));
    EXPECT_EQ(sim->records(Service::GatewayTls).back().raw, "");
    Output refused = login();
    EXPECT_EQ(refused.exit, 1);
    for (const std::string& part :
         {endpoint, a, b0, std::string("forget-certificate --gateway 127.0.0.1")})
        EXPECT_TRUE(refused.err.contains(part)) << refused.err;
    EXPECT_EQ(loginRequests(), sent);
    EXPECT_FALSE(sim->session("alice").has_value());
    EXPECT_EQ(remembered(), a);

    // Turned off: warn and go; the new one is remembered.
    ASSERT_EQ(run({"set", "strict-certificate", "off"}).exit, 0);
    EXPECT_TRUE(run({"show"}).out.contains("Strict certificate check: off"));
    Output second = login();
    ASSERT_EQ(second.exit, 0) << second.err;
    const std::string b = remembered();
    EXPECT_EQ(b, b0);
    EXPECT_TRUE(second.err.contains(
        "The certificate of the gateway " + endpoint + " changed: was " + a + ", now " + b + ".")) 
        << second.err;

    renew();
    Output third = login("secret", {"--json"});
    ASSERT_EQ(third.exit, 0) << third.err;
    const std::string c = remembered();
    j = third.json();
    EXPECT_EQ(j["certificate_changed"], true);
    EXPECT_EQ(display(j["previous_certificate_sha256"].asString()), b);
    EXPECT_EQ(display(j["certificate_sha256"].asString()), c);
    EXPECT_TRUE(third.err.contains("changed: was " + b + ", now " + c)) << third.err;

    // ... also when the gateway then refuses the login (an impostor that takes the password and
    // answers no).
    renew();
    Output wrong = login("not-it");
    EXPECT_EQ(wrong.exit, 1);
    const std::string w = remembered();
    EXPECT_NE(w, c);
    EXPECT_TRUE(wrong.err.contains("changed: was " + c + ", now " + w)) << wrong.err;

    // Strict again: accepting a renewed certificate is forgetting, then logging in.
    ASSERT_EQ(run({"set", "strict-certificate", "on"}).exit, 0);
    renew();
    EXPECT_EQ(login().exit, 1);
    Output forget = run({"forget-certificate", "--gateway", endpoint});
    EXPECT_EQ(forget.exit, 0) << forget.err;
    EXPECT_TRUE(forget.out.contains(endpoint));
    Output accepted = login();
    ASSERT_EQ(accepted.exit, 0) << accepted.err;
    EXPECT_FALSE(accepted.err.contains("certificate")) << accepted.err;
    const std::string d = remembered();
    EXPECT_NE(d, w);

    // A corrupt file is set aside, said once, and the next login begins anew.
    {
        writeFile(file, "{\"gateways\": {}, \"endpoints\": {\"" + endpoint + "\": \"nonsense\"}}");
    }
    sim->endAllSessions();
    Output afterCorrupt = login();
    EXPECT_EQ(afterCorrupt.exit, 0) << afterCorrupt.err;
    EXPECT_EQ(afterCorrupt.err.count("TavexCertificates.unreadable"), 1)
        << afterCorrupt.err;
    EXPECT_TRUE(fs::exists(file + ".unreadable"));
    EXPECT_EQ(remembered(), d);
    EXPECT_FALSE(run({"show"}).err.contains("unreadable"));
}

TEST_F(Cli, WatchSaysWhenTheCertificateChanged) {
    ASSERT_EQ(reconnectOn().exit, 0);
    ASSERT_EQ(run({"set", "strict-certificate", "off"}).exit, 0);
    ASSERT_EQ(login().exit, 0);
    std::atomic<bool> stop{false};
    Output watch;
    std::thread service([&] {
        watch = run({"--json", "watch", "--interval", "1"}, {}, true, &stop);
    });
    EXPECT_TRUE(sim->waitForRecords(Service::Gateway, 1, 10s));
    std::string error;
    ASSERT_TRUE(sim->renewIdentity(error)) << error;
    sim->endAllSessions();
    EXPECT_TRUE(sim->waitForRecords(Service::GatewayTls, 2, 15s));
    // The new login's first status query comes after what the watch says of the login.
    for (int i = 0; i < 500 && !sim->session("alice"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(sim->session("alice").has_value());
    EXPECT_TRUE(
        sim->waitForRecords(Service::Gateway, sim->records(Service::Gateway).size() + 1, 10s));
    stop = true;
    service.join();
    bool told = false;
    for (const std::string& line : watch.out.lines()) {
        const Json::Value e = parseJson(line);
        if (e["event"] != "certificate-changed") continue;
        told = true;
        EXPECT_EQ(e["certificate_changed"], true);
        EXPECT_TRUE(Text(e["message"].asString()).startsWith("The certificate of the gateway"));
        EXPECT_EQ(e["certificate_sha256"].asString(),
                  fingerprintIn(dataDir() + "/TavexCertificates",
                                "127.0.0.1:" + std::to_string(sim->ports().gatewayTls)));
    }
    EXPECT_TRUE(told) << watch.out;
}

TEST(CliOutput, NoControlReachesTheTerminalAndJsonKeepsTheText) {
    const std::string hostile[] = {
        std::string("\x1b[2J\x1b]8;;http://x.invalid/\x07"
                       "click\x1b]8;;\x07"),
        std::string("Denied\r\nFORGED line\b\t\x7f"),
        std::string("\xc2\x9b"
                          "31m C1 \xc2\x9d"
                          "0;title\xc2\x9c"),
        std::string("abc\xe2\x80\xae"
                          "gpj.exe \xe2\x81\xa6"
                          "x\xe2\x81\xa9 \xe2\x80\xa8"
                          "FORGED"),
        std::string("\\x1b is already escaped text"),
    };
    for (const std::string& text : hostile) {
        SCOPED_TRACE(text);
        const std::string plain = tavex::CliOutput::plain(text);
        EXPECT_TRUE(rawControls(plain).empty()) << rawControls(plain);
        EXPECT_FALSE(Text(plain).contains('\n'));
        EXPECT_EQ(tavex::CliOutput::plain(plain), plain);

        std::ostringstream out, err;
        tavex::CliOutput text_(out, err, false, true, true);
        text_.result(text);
        text_.message(text);
        text_.detail(text);
        Json::Value fields;
        fields["detail"] = text;
        text_.event("login-failed", text, fields);
        EXPECT_TRUE(rawControls(out.str() + err.str()).empty());
        EXPECT_FALSE(startsALine(out.str() + err.str(), "FORGED"));

        std::ostringstream jsonOut;
        tavex::CliOutput json(jsonOut, err, true, true, true);
        Json::Value object;
        object["message"] = text;
        json.object(object);
        EXPECT_TRUE(rawControls(jsonOut.str()).empty()) << jsonOut.str();
        EXPECT_EQ(parseJson(jsonOut.str())["message"].asString(), text);
    }
}

// The one-line JSON scripts already parse: members sorted, numbers in their shortest form (whole
// ones plain up to 2^53), strings as UTF-8 with only what JSON and a terminal need escaped.
TEST(CliOutput, JsonTextKeepsItsForm) {
    const struct {
        Json::Value value;
        const char* text;
    } numbers[] = {
        {Json::Value(0), "0"},
        {Json::Value(-7), "-7"},
        {Json::Value(125.0), "125"},
        {Json::Value(-0.0), "0"},
        {Json::Value(1.5), "1.5"},
        {Json::Value(0.1 + 0.2), "0.30000000000000004"},
        {Json::Value(2097151.999), "2097151.999"},
        {Json::Value(1e15), "1000000000000000"},
        {Json::Value(9007199254740992.0), "9007199254740992"},
        {Json::Value(1e16), "1e+16"},
        {Json::Value(12345678901234567890.0), "12345678901234567000"},
        {Json::Value(1e-4), "1e-04"},
        {Json::Value(0.000123), "0.000123"},
        {Json::Value(1.5e-7), "1.5e-07"},
        {Json::Value(3e300), "3e+300"},
        {Json::Value(std::nan("")), "null"},
    };
    for (const auto& n : numbers)
        EXPECT_EQ(tavex::CliOutput::jsonText(n.value), n.text) << n.text;

    Json::Value o;
    o["zeta"] = 1;
    o["Beta"] = false;
    o["alpha"] = Json::Value();
    o["a"]["y"] = Json::Value(Json::arrayValue);
    o["a"]["x"] = "a\"b\\c/\x01\x1b\x7f\n\r\t\b\f \xc3\xa9 \xe2\x80\xae \xc2\x85 \xe2\x80\xa8 \xff";
    EXPECT_EQ(tavex::CliOutput::jsonText(o),
              "{\"Beta\":false,\"a\":{\"x\":\"a\\\"b\\\\c/\\u0001\\u001b\\u007f\\n\\r\\t\\b\\f "
              "\xc3\xa9 \\u202e \\u0085 \\u2028 \xef\xbf\xbd\",\"y\":[]},\"alpha\":null,\"zeta\":1}");
}

// A gateway's words come back in refusals, bound addresses and the message table; in text
// mode none of their controls reach the terminal, and JSON gives them back exactly.
TEST_F(Cli, HostileGatewayTextIsShownPlain) {
    auto bound = [](const char* code, std::string xip, std::string mac) {
        LoginAnswer a = LoginAnswer::result(code);
        a.xip = std::move(xip);
        a.mac = std::move(mac);
        return a;
    };
    LoginAnswer table = LoginAnswer::result("01");
    table.pmsga = R"([{"01":{"empty":"\u001b[2J\u0007bell\r\nFORGED \u202etable"}}])";
    const struct {
        LoginAnswer answer;
        std::vector<std::string> peerTexts;  // what the JSON message must hold exactly
    } cases[] = {
        {LoginAnswer::result("01",
                             "\x1b[2J\x1b]8;;http://x.invalid/\x07"
                             "click\x1b]8;;\x07"),
         {"\x1b[2J\x1b]8;;http://x.invalid/\x07"
          "click\x1b]8;;\x07"}},
        {LoginAnswer::result("01", "Denied\r\nFORGED Logged in\x1b[1A"),
         {"Denied\r\nFORGED Logged in\x1b[1A"}},
        {LoginAnswer::result("01",
                             "\xc2\x9b"
                             "31m\x7f"
                             "abc\xe2\x80\xae"
                             "gpj.exe\xe2\x81\xa6"),
         {"\xc2\x9b"
          "31m\x7f"
          "abc\xe2\x80\xae"
          "gpj.exe\xe2\x81\xa6"}},
        {bound("02", "10.0.0.1\x1b[8m",
               "\x1b]0;title\x07"
               "aa:bb"),
         {"10.0.0.1\x1b[8m",
          "\x1b]0;title\x07"
          "aa:bb"}},
        {bound("03", "10.0.0.2\r\nFORGED", ""), {"10.0.0.2\r\nFORGED"}},
        {bound("11", "", "aa:bb\x1b[2K\rFORGED"), {"aa:bb\x1b[2K\rFORGED"}},
        {table,
         {"\x1b[2J\x07"
          "bell\r\nFORGED \xe2\x80\xae"
          "table"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peerTexts.front());
        sim->putAccount({"alice", "secret", c.answer});
        Output text = login("secret", {"-v"});
        EXPECT_EQ(text.exit, 1);
        EXPECT_FALSE(text.err.isEmpty());
        EXPECT_TRUE(rawControls(text.out + text.err).empty())
            << rawControls(text.out + text.err);
        EXPECT_FALSE(startsALine(text.out + text.err, "FORGED")) << text.err;

        Output json = login("secret", {"--json"});
        EXPECT_TRUE(rawControls(json.out).empty()) << json.out;
        const std::string message = json.json()["message"].asString();
        for (const std::string& peer : c.peerTexts)
            EXPECT_TRUE(Text(message).contains(peer)) << json.out;
    }
}

// The keep-alive's log lines carry the refusal too.
TEST_F(Cli, WatchLogsHostileRefusalsPlain) {
    ASSERT_EQ(reconnectOn().exit, 0);
    ASSERT_EQ(login().exit, 0);
    sim->putAccount({"alice", "secret", LoginAnswer::result("01", "\x1b[2J\x07\r\nFORGED")});
    sim->endAllSessions();
    std::atomic<bool> stop{false};
    Output watch;
    std::thread service([&] { watch = run({"-v", "watch", "--interval", "1"}, {}, true, &stop); });
    // The second refused attempt comes after the first one's log line.
    EXPECT_TRUE(sim->waitForRecords(Service::GatewayTls, 3, 20s));
    stop = true;
    service.join();
    EXPECT_TRUE(watch.err.contains("\\x1b[2J\\x07\\x0d\\x0aFORGED")) << watch.err;
    EXPECT_TRUE(rawControls(watch.out + watch.err).empty());
    EXPECT_FALSE(startsALine(watch.err, "FORGED"));
}

// ---- the version check ----------------------------------------------------------------------

// ---- the keep-alive in daily use ------------------------------------------------------------

// The README's keep-alive steps, typed at a terminal on a fresh data folder with "remember" off:
// log in, turn reconnect on (it asks for the password, none being stored), run the watch. The
// gateway drops the login and the watch logs in again.
TEST_F(Cli, TheReadmeKeepAliveStepsReconnectAfterADrop) {
    int prompts = 0;
    Output in = run({"login", "--account", "alice"}, {}, true, nullptr, terminal(&prompts));
    ASSERT_EQ(in.exit, 0) << in.err;
    Output set = run({"set", "reconnect", "on"}, {}, true, nullptr, terminal(&prompts));
    ASSERT_EQ(set.exit, 0) << set.err;
    EXPECT_EQ(prompts, 2) << "the switch asks for the password it needs";
    EXPECT_TRUE(run({"show"}).out.contains("Password stored: yes"));

    Watcher watch(*this, {"--json", "watch", "--interval", "1"});
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 1, 10s));
    sim->endAllSessions();
    ASSERT_TRUE(sim->waitForRecords(Service::GatewayTls, 2, 15s));
    Output log = watch.finish();
    EXPECT_EQ(log.exit, 0);
    EXPECT_TRUE(contains(events(log), "logged-in")) << log.out;
    EXPECT_TRUE(sim->session("alice").has_value());
}

// A login that finds the account online was not checked by the gateway: it fills in only what
// is missing (here the password, now that remember is on) and says so; a stored one stays.
TEST_F(Cli, ALoginThatFindsTheAccountOnlineStoresOnlyWhatIsMissing) {
    ASSERT_EQ(login().exit, 0);  // remember off: no password kept
    ASSERT_EQ(run({"set", "remember", "on"}).exit, 0);
    Output again = login();
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_TRUE(again.err.contains("did not check the password")) << again.err;
    EXPECT_EQ(storedPassword(), std::string("secret"));
    Json::Value j = login("a-typo", {"--json"}).json();
    EXPECT_TRUE(j["alreadyOnline"].asBool());
    EXPECT_FALSE(j["passwordUnchecked"].asBool());
    EXPECT_EQ(storedPassword(), std::string("secret"));
    EXPECT_EQ(logins(), 1u);
}

// Settings an older version left (reconnect on, no password): the watch says once what is
// missing and how to give it, in the order that works, and waits instead of looping; giving the
// password lets it log in.
TEST_F(Cli, AWatchWithoutThePasswordSaysSoOnceAndWaitsForIt) {
    ASSERT_EQ(login().exit, 0);
    {
        tavex::ClientSettings old(dataDir());
        ASSERT_TRUE(old.setSwitch(tavex::ClientSettings::Switch::Reconnect, true));
    }
    ASSERT_FALSE(storedPassword().has_value());
    Watcher watch(*this, {"--json", "watch", "--interval", "1"});
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 1, 10s));
    sim->endAllSessions();
    pause(3500);
    EXPECT_EQ(logins(), 1u);
    ASSERT_EQ(reconnectOn().exit, 0);
    EXPECT_TRUE(sim->waitForRecords(Service::GatewayTls, 2, 10s));
    Output log = watch.finish();
    EXPECT_EQ(countOf(events(log), "login-not-possible"), 1) << log.out;
    const std::string hint = "'tavex set remember on', then 'tavex login'";
    EXPECT_TRUE(log.out.contains(hint)) << log.out;
}

// A gateway that accepts every login and forgets it at once: the watch logs in again after a
// wait that doubles, never in a loop (each login sends the password and rewrites the file).
TEST_F(Cli, AGatewayThatForgetsEachLoginIsNotStormed) {
    LoginAnswer forgets;
    forgets.admits = false;
    sim->putAccount({"alice", "secret", forgets});
    ASSERT_EQ(login().exit, 0);
    ASSERT_EQ(reconnectOn().exit, 0);
    Watcher watch(*this, {"--json", "watch", "--interval", "1"});
    pause(5000);
    Output log = watch.finish();
    // 1 s, then 2 s, then 4 s after the first: three logins by the watch in these 5 s.
    EXPECT_LE(logins(), 1u + 4u) << joined(events(log));
    EXPECT_GE(logins(), 1u + 2u);
    EXPECT_TRUE(log.out.contains("\"seconds\":2")) << log.out;
}

// The user logs out while the watch's own login waits for a silent time service: when that login
// comes through, the watch ends it again instead of storing it.
TEST_F(Cli, ALogoutIsNotUndoneByAReconnectInFlight) {
    ASSERT_EQ(login().exit, 0);
    ASSERT_EQ(reconnectOn().exit, 0);
    sim->updateScenario([](tavexsim::Scenario& s) { s.sntp = tavexsim::SntpMode::Silent; });
    Watcher watch(*this, {"--json", "watch", "--interval", "1"});
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 1, 10s));
    const size_t queries = sim->records(Service::Sntp).size();
    sim->endAllSessions();
    // The watch's login has begun: it waits up to 3 s for the time.
    ASSERT_TRUE(sim->waitForRecords(Service::Sntp, queries + 1, 10s));
    Output out = run({"logout"});
    EXPECT_EQ(out.exit, 0) << out.err;
    ASSERT_TRUE(sim->waitForRecords(Service::GatewayTls, 2, 10s));  // its login went through
    pause(2000);
    Output log = watch.finish();
    EXPECT_FALSE(sim->session("alice").has_value()) << joined(events(log));
    EXPECT_EQ(setting("TavexLoggedOut"), std::string("YES"));
    EXPECT_EQ(setting("TavexUrl").value_or(""), "");
    EXPECT_TRUE(contains(events(log), "logged-out-meanwhile")) << log.out;
    EXPECT_EQ(logins(), 2u);
}

// The logout goes to the gateway whatever the settings give; a write that fails is reported
// after it, with the path, and the exit status says so.
TEST_F(Cli, LogoutAsksTheGatewayEvenWhenTheSettingsCannotBeWritten) {
    const struct {
        const char* name;
        std::function<bool()> breakFolder;
        std::function<void()> mend;
    } cases[] = {
        // The lock cannot be had (a folder in the lock file's place): as on a full disk, every
        // write fails while the file still reads.
        {"no lock", [&] { return makePath(dataDir() + "/TavexConfig.lock"); },
         [&] {
             std::error_code ignored;
             fs::remove_all(dataDir() + "/TavexConfig.lock", ignored);
         }},
        {"read-only folder",
         [&] {
             ::chmod(dataDir().c_str(), 0500);
             // A process that writes into read-only folders (root) cannot show this case.
             const std::string probe = dataDir() + "/probe";
             const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             if (fd >= 0) {
                 ::close(fd);
                 ::unlink(probe.c_str());
             }
             return fd < 0;
         },
         [&] { ::chmod(dataDir().c_str(), 0700); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(login().exit, 0);
        ASSERT_TRUE(sim->session("alice").has_value());
        const bool broken = c.breakFolder();
        if (broken) {
            Output out = run({"logout"});
            EXPECT_EQ(out.exit, 1);
            EXPECT_FALSE(sim->session("alice").has_value()) << "the gateway was not asked";
            EXPECT_TRUE(out.out.contains("Logged out of")) << out.out;
            EXPECT_TRUE(out.err.contains(dataDir() + "/TavexConfig")) << out.err;
        }
        c.mend();
        if (!broken) {
            ASSERT_EQ(run({"logout"}).exit, 0);
        }
    }
}

// With nothing stored the watch waits for a login (a unit would restart a failing one every
// 30 s), takes up the one made meanwhile, logs a change of state once (every check with -v) and
// ends with 0 on its stop.
TEST_F(Cli, AWatchWithNothingToKeepWaitsForALoginAndLogsChangesOnly) {
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        Args args{"--json", "watch", "--interval", "1"};
        if (verbose) args.push_back("-v");
        Watcher watch(*this, args);
        pause(1500);
        ASSERT_EQ(login().exit, 0);
        const size_t checks = sim->records(Service::Gateway).size();
        ASSERT_TRUE(sim->waitForRecords(Service::Gateway, checks + 3, 15s));
        Output log = watch.finish();
        EXPECT_EQ(log.exit, 0);
        const std::vector<std::string> names = events(log);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "nothing-to-watch");
        EXPECT_TRUE(contains(names, "resumed")) << joined(names);
        if (verbose) {
            EXPECT_GE(countOf(names, "online"), 3) << joined(names);
        } else {
            EXPECT_EQ(countOf(names, "online"), 1) << joined(names);
        }
        ASSERT_EQ(run({"logout"}).exit, 0);
        ::unlink((dataDir() + "/TavexConfig").c_str());
    }
}

// The smaller faults on the login path: each message says what happened.
TEST_F(Cli, LoginSaysWhatHappened) {
    unsigned short closed = 0;
    int fd = testutil::listenLoopback(closed);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string gateway = std::string(sim->gatewayAddress());
    const std::string closedGateway = "127.0.0.1:" + std::to_string(closed);

    // No account: nothing is asked for, and the error says how to give one.
    int prompts = 0;
    Output noAccount = run({"login"}, {}, true, nullptr, terminal(&prompts));
    EXPECT_EQ(noAccount.exit, 1);
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(noAccount.err.contains("--account")) << noAccount.err;

    // Already online from a browser, nothing stored: the probe was not intercepted.
    sim->setOnline("alice");
    Output online = login("secret", {"--json"});
    EXPECT_EQ(online.exit, 1);
    EXPECT_TRUE(Text(online.json()["message"].asString()).contains("online already"))
        << online.out;
    sim->endAllSessions();

    // The gateway named is the one used: a gateway that does not answer is not replaced by the
    // one the probe finds, and a named gateway needs no probe at all.
    Output named = login("secret", {"--gateway", closedGateway});
    EXPECT_EQ(named.exit, 1);
    EXPECT_EQ(logins(), 0u);
    EXPECT_FALSE(sim->session("alice").has_value());
    sim->updateScenario([](tavexsim::Scenario& s) { s.probe = tavexsim::ProbeMode::Silent; });
    const size_t probes = sim->records(Service::Probe).size();
    Output there = login("secret", {"--gateway", gateway});
    EXPECT_EQ(there.exit, 0) << there.err;
    EXPECT_EQ(sim->records(Service::Probe).size(), probes);
    ASSERT_EQ(run({"logout"}).exit, 0);
    sim->updateScenario([](tavexsim::Scenario& s) { s.probe = tavexsim::ProbeMode::Redirect; });

    // A TLS handshake that never completes is the gateway's failure, not a missing portal.
    sim->updateScenario(
        [](tavexsim::Scenario& s) { s.tlsHostile = tavexsim::HostileMode::Silent; });
    Output silent = login();
    EXPECT_EQ(silent.exit, 1);
    EXPECT_FALSE(silent.err.contains(tavex::L("TvClient_NotFoundTavex")))
        << silent.err;
    EXPECT_TRUE(silent.err.contains(gateway) && silent.err.contains("secure connection"))
        << silent.err;
    sim->updateScenario([](tavexsim::Scenario& s) { s.tlsHostile = tavexsim::HostileMode::None; });
}

// A watch names a gateway it cannot reach as a failure, not as the gateway refusing the login.
TEST_F(Cli, WatchTellsAFailureFromARefusal) {
    ASSERT_EQ(login().exit, 0);
    ASSERT_EQ(reconnectOn().exit, 0);
    unsigned short closed = 0;
    int fd = testutil::listenLoopback(closed);
    ASSERT_GE(fd, 0);
    ::close(fd);
    tlsPort = closed;  // the login port answers nothing
    sim->endAllSessions();
    Watcher watch(*this, {"watch", "--interval", "1"});
    pause(2500);
    Output log = watch.finish();
    EXPECT_TRUE(log.err.contains("Login failed: ")) << log.err;
    EXPECT_FALSE(log.err.contains("Login refused")) << log.err;
    tlsPort = 0;
}

// An interrupted command still gives its one JSON object.
TEST_F(Cli, AnInterruptedCommandStillGivesItsJsonObject) {
    std::atomic<bool> stop{false};
    Output o = run({"--json", "login", "--account", "alice"}, {}, true, &stop,
                   [&](tavex::TavexCli::Environment& env) {
                       env.inputIsTerminal = true;
                       env.readSecret = [&](const std::string&) {
                           stop = true;
                           return std::string();
                       };
                   });
    EXPECT_EQ(o.exit, 130);
    EXPECT_TRUE(o.json()["interrupted"].asBool()) << o.out;
    EXPECT_EQ(o.out.count('\n'), 1);
}

// Without a home folder the programs refuse to run rather than write under "/", and a relative
// XDG_DATA_HOME is ignored, as the XDG rules say.
TEST_F(Cli, TheDataFolderFollowsTheXdgRules) {
    testutil::TempDir work;
    ASSERT_TRUE(makePath(work.path() + "/home") && makePath(work.path() + "/cwd"));
    const bool rootHadOne = fs::exists("/.local/share/tavex");
    const struct {
        const char* name;
        std::optional<std::string> home, xdg;
        int exit;
        std::string settingsAt;  // empty: nowhere
    } cases[] = {
        {"no HOME", std::nullopt, std::nullopt, 1, {}},
        {"relative XDG_DATA_HOME", work.path() + "/home", "rel", 0,
         work.path() + "/home/.local/share/tavex/TavexConfig"},
        {"absolute XDG_DATA_HOME, no HOME", std::nullopt, work.path() + "/xdg", 0,
         work.path() + "/xdg/tavex/TavexConfig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::ChildProcess p;
        ASSERT_TRUE(p.start({TAVEX_CLI_PATH, "set", "remember", "on"},
                            {{"HOME", c.home}, {"XDG_DATA_HOME", c.xdg}}, {}, true,
                            work.path() + "/cwd"));
        int status = -1;
        const std::string printed = p.finish(20s, &status);
        EXPECT_EQ(status, c.exit) << printed;
        if (!c.settingsAt.empty()) {
            EXPECT_TRUE(fs::exists(c.settingsAt));
        }
        EXPECT_FALSE(fs::exists(work.path() + "/cwd/rel"));
    }
    if (!rootHadOne) {
        EXPECT_FALSE(fs::exists("/.local/share/tavex"));
    }
}

class CliVersionCheck : public Cli {
  protected:
    void SetUp() override {
        Cli::SetUp();
        sim->updateScenario([](tavexsim::Scenario& s) {
            s.push.accountId = tavex::UpdateManager::serviceAccountId();
            s.push.version = "1.0.5";
            s.push.packageUrl = "http://127.0.0.1/tavex-1.0.5.tar.gz";
            s.push.description = "Reconnects by itself.";
        });
    }
    Args pushUrl() const {
        return {"--push-url", "http://127.0.0.1:" + std::to_string(sim->ports().push) + "/"};
    }
    std::string lastLine(const Text& text) const {
        const std::vector<std::string> lines = text.lines();
        return lines.empty() ? std::string() : lines.back();
    }
};

TEST_F(CliVersionCheck, ALoginEndsWithOneLineForAnOfferedVersion) {
    Output in = login("secret", pushUrl());
    ASSERT_EQ(in.exit, 0) << in.err;
    EXPECT_EQ(lastLine(in.out), "tavex 1.0.5 is available: http://127.0.0.1/tavex-1.0.5.tar.gz");
    EXPECT_EQ(in.out.count("is available"), 1);
    const auto records = sim->records(Service::Push);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) EXPECT_EQ(r.verdict, "ok") << r.raw;
    EXPECT_EQ(records[1].field("appver"), tavex::UpdateManager::appVersion());

    // Without --push-url a simulated portal asks no push service.
    sim->clearRecords();
    ASSERT_EQ(run({"logout"}).exit, 0);
    Output again = login();
    ASSERT_EQ(again.exit, 0);
    EXPECT_FALSE(again.out.contains("is available"));
    EXPECT_TRUE(sim->records(Service::Push).empty());
}

TEST_F(CliVersionCheck, JsonCarriesTheOfferAndACompulsoryOneIsOnlyReported) {
    sim->updateScenario([](tavexsim::Scenario& s) { s.push.force = true; });
    Output in =
        run(Args{"--json", "login", "--account", "alice", "--password-stdin"} + pushUrl(),
            "secret\n");
    ASSERT_EQ(in.exit, 0) << in.err;
    const Json::Value r = in.json();
    EXPECT_EQ(r["result"], 0);
    Json::Value offer;
    offer["version"] = "1.0.5";
    offer["url"] = "http://127.0.0.1/tavex-1.0.5.tar.gz";
    offer["description"] = "Reconnects by itself.";
    offer["compulsory"] = true;
    EXPECT_EQ(r["update"], offer);
    EXPECT_EQ(in.out.count('\n'), 1) << "one object";
}

TEST_F(CliVersionCheck, TheOfferLineIsPlainTextWhateverTheServiceSends) {
    sim->updateScenario([](tavexsim::Scenario& s) {
        s.push.version = "1.0.5\x1b[2J\r\nFORGED";
        s.push.packageUrl = "http://127.0.0.1/x\x1b]8;;http://x.invalid/\x07";
    });
    Output in = login("secret", pushUrl());
    ASSERT_EQ(in.exit, 0);
    EXPECT_EQ(lastLine(in.out),
              "tavex 1.0.5\\x1b[2J\\x0d\\x0aFORGED is available: "
              "http://127.0.0.1/x\\x1b]8;;http://x.invalid/\\x07");
    EXPECT_FALSE(in.out.contains('\x1b'));
}

TEST_F(CliVersionCheck, AnIgnoredVersionIsNotPrinted) {
    tavex::UpdateManager::Config config;
    config.documentsDir = dataDir() + "/Documents";
    tavex::UpdateManager ignored(config, {});
    ASSERT_TRUE(ignored.setUpdateVersionInfoBanned("1.0.5"));
    ASSERT_TRUE(ignored.setUpdateVersionInfoBanned("1.0.50"));
    Output in = login("secret", pushUrl());
    ASSERT_EQ(in.exit, 0);
    EXPECT_FALSE(in.out.contains("is available")) << in.out;
    EXPECT_EQ(sim->records(Service::Push).size(), 2u);

    // 1.0.5 is not 1.0.50 nor 1.0.
    sim->updateScenario([](tavexsim::Scenario& s) { s.push.version = "1.0"; });
    ASSERT_EQ(run({"logout"}).exit, 0);
    EXPECT_EQ(lastLine(login("secret", pushUrl()).out),
              "tavex 1.0 is available: http://127.0.0.1/tavex-1.0.5.tar.gz");
}

TEST_F(CliVersionCheck, WatchAsksOnceADay) {
    ASSERT_EQ(run({"set", "remember", "on"}).exit, 0);
    ASSERT_EQ(login().exit, 0);
    std::atomic<bool> stop{false};
    Output watch;
    std::thread service([&] {
        watch = run(Args{"watch", "--interval", "1"} + pushUrl(), {}, true, &stop);
    });
    EXPECT_TRUE(sim->waitForRecords(Service::Push, 2, 10s));
    // Several status ticks later, no second check.
    EXPECT_TRUE(sim->waitForRecords(Service::Gateway, 4, 15s));
    stop = true;
    service.join();
    EXPECT_EQ(sim->records(Service::Push).size(), 2u);
    EXPECT_EQ(watch.err.count("tavex 1.0.5 is available: http://127.0.0.1/tavex-1.0.5.tar.gz"), 1)
        << watch.err;
}

// What leaves the machine besides the login is the user's to stop: with a switch off, its request
// is not sent at all, by a login the user makes or by a watch's reconnect, and the other one still
// is. The simulator's log is what was sent.
TEST_F(CliVersionCheck, ReportAndVersionCheckOffSendNothingToTheirHosts) {
    Json::Value fresh = run({"--json", "show"}).json();
    EXPECT_TRUE(fresh["report"].asBool());
    EXPECT_TRUE(fresh["versionCheck"].asBool());

    struct Row {
        const char* name;
        const char* jsonKey;
        Service silenced;
        Service other;
    };
    const Row rows[] = {{"report", "report", Service::Update, Service::Push},
                        {"version-check", "versionCheck", Service::Push, Service::Update}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Output off = run({"--json", "set", row.name, "off"});
        ASSERT_EQ(off.exit, 0) << off.out;
        EXPECT_FALSE(off.json()[row.jsonKey].asBool());
        sim->clearRecords();
        ASSERT_EQ(login("secret", pushUrl()).exit, 0);
        ASSERT_EQ(run({"logout"}).exit, 0);
        TavexAuth::waitForUpdateReports(10000);
        EXPECT_TRUE(sim->records(row.silenced).empty());
        EXPECT_FALSE(sim->records(row.other).empty());

        ASSERT_EQ(run({"set", row.name, "on"}).exit, 0);
        sim->clearRecords();
        ASSERT_EQ(login("secret", pushUrl()).exit, 0);
        ASSERT_EQ(run({"logout"}).exit, 0);
        TavexAuth::waitForUpdateReports(10000);
        EXPECT_FALSE(sim->records(row.silenced).empty());
    }

    // A reconnect made by the watch follows the switch too.
    ASSERT_EQ(run({"set", "report", "off"}).exit, 0);
    ASSERT_EQ(login().exit, 0);
    ASSERT_EQ(reconnectOn().exit, 0);
    sim->clearRecords();
    Watcher watch(*this, {"--json", "watch", "--interval", "1"});
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 1, 10s));
    sim->endAllSessions();
    ASSERT_TRUE(sim->waitForRecords(Service::GatewayTls, 1, 15s));
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 2, 10s));
    watch.finish();
    TavexAuth::waitForUpdateReports(10000);
    EXPECT_TRUE(sim->records(Service::Update).empty());
}

// NetworkManager's verdict in the watch, against dbusmock's NetworkManager template on a private
// bus: a portal wakes the watch at once (long before its interval), and full connectivity after
// its login is logged as the confirmation.
class CliConnectivity : public Cli {
  protected:
    void SetUp() override {
        Cli::SetUp();
        python_ = testutil::pythonWith("dbusmock");
        if (python_.empty())
            TAVEX_SKIP_WITHOUT(
                "python3-dbusmock is not installed (scripts/install-deps installs it)");
        ASSERT_TRUE(busDir_.ok());
        std::string error;
        ASSERT_TRUE(bus_.start(busDir_.path(), error)) << error;
        ASSERT_TRUE(nm_.start({python_, "-m", "dbusmock", "--template", "networkmanager"},
                              bus_.env(), {}, false));
        ASSERT_TRUE(bus_.waitForName("org.freedesktop.NetworkManager"));
    }
    void setConnectivity(int value) {
        testutil::CommandResult r = testutil::runCommand(
            {python_, "-c",
             "import dbus, sys\n"
             "bus = dbus.bus.BusConnection(sys.argv[1])\n"
             "main = bus.get_object('org.freedesktop.NetworkManager', '/org/freedesktop')\n"
             "main.SetConnectivity(dbus.UInt32(int(sys.argv[2])),"
             " dbus_interface='org.freedesktop.DBus.Mock')\n",
             bus_.address(), std::to_string(value)});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    std::function<void(tavex::TavexCli::Environment&)> onThisBus() const {
        const std::string address = bus_.address();
        return [address](tavex::TavexCli::Environment& env) { env.connectivityBus = address; };
    }

    std::string python_;
    testutil::TempDir busDir_;
    testutil::PrivateBus bus_;
    testutil::ChildProcess nm_;
};

TEST_F(CliConnectivity, APortalWakesTheWatchAtOnceAndFullConfirmsTheLogin) {
    if (!testutil::opensLibraries()) GTEST_SKIP() << "a static build reaches no NetworkManager";
    constexpr int kPortal = 2, kFull = 4;
    ASSERT_EQ(login().exit, 0);
    ASSERT_EQ(reconnectOn().exit, 0);
    Watcher watch(*this, {"--json", "watch", "--interval", "30"}, onThisBus());
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 1, 10s));
    pause(300);  // NetworkManager's first answer
    // The gateway forgets the login; NetworkManager's next probe meets the portal. The watch's
    // own next check is 30 s away: only the portal can bring the login back this soon.
    sim->endAllSessions();
    setConnectivity(kPortal);
    EXPECT_TRUE(sim->waitForRecords(Service::GatewayTls, 2, 10s));
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 3, 10s));
    setConnectivity(kFull);
    pause(500);
    Output log = watch.finish();
    const std::vector<std::string> names = events(log);
    auto indexOf = [&](const char* name) {
        const auto at = std::find(names.begin(), names.end(), name);
        return at == names.end() ? -1L : static_cast<long>(at - names.begin());
    };
    const long portal = indexOf("network-asks-for-login");
    const long loggedIn = indexOf("logged-in");
    const long confirmed = indexOf("network-confirmed");
    EXPECT_TRUE(portal >= 0 && loggedIn > portal && confirmed > loggedIn)
        << log.out << log.err;
    EXPECT_EQ(countOf(names, "network-confirmed"), 1);
    EXPECT_TRUE(sim->session("alice").has_value());
}

// Without NetworkManager (no system bus here) the watch says nothing of it and goes on as before.
TEST_F(Cli, AWatchWithoutNetworkManagerSaysNothingOfIt) {
    ASSERT_EQ(login().exit, 0);
    Watcher watch(*this, {"--json", "watch", "--interval", "1"},
                  [](auto& env) { env.connectivityBus = "unix:path=/nonexistent/tavex-no-bus"; });
    // A few checks past the first answer, so that a slow machine (an emulator) has told it.
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 5, 20s));
    Output log = watch.finish();
    for (const std::string& name : events(log))
        EXPECT_FALSE(startsWith(name, "network-")) << name;
    EXPECT_TRUE(contains(events(log), "online"));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
