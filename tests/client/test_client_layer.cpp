// The shared client layer: the switch rules over a real settings file, the checks before a login,
// the keep-alive machine driven by a fake engine and a hand-fired timer, and the engine worker
// against the portal simulator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ArgumentReader.h"
#include "ClientSettings.h"
#include "DeveloperOptions.h"
#include "EngineResult.h"
#include "EngineWorker.h"
#include "GatewayCertificates.h"
#include "HandTimer.h"
#include "ITavexAuth.h"
#include "KeepAlive.h"
#include "KeepAliveOwnership.h"
#include "Localization.h"
#include "LoginPreflight.h"
#include "PollLoop.h"
#include "PortalSim.h"
#include "PrivateFiles.h"
#include "SettingFileController.h"
#include "SimEngineConfig.h"
#include "TavexAuth.h"
#include "TempDir.h"
#include "TestSupport.h"

using namespace tavex;
using namespace std::chrono_literals;

namespace {

using testutil::TempDir;

// The loop this thread's results are delivered on (set up by main).
PollLoop* g_loop = nullptr;

std::string fileText(const ClientSettings& s) {
    return testutil::readFile(s.filePath());
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

// What the settings file holds for the password, decoded; no value when nothing.
std::optional<std::string> passwordOnDisk(const std::string& dir) {
    return ClientSettings::decode(SettingFileController(dir).readParamInSettingFile("TavexPass"));
}

// ---- settings rules -------------------------------------------------------------------------

TEST(ClientSettings, SwitchRulesKeepThePasswordOnlyWhileRemembered) {
    TempDir dir;
    ClientSettings s(dir.path());
    ASSERT_TRUE(s.setSwitch(ClientSettings::Switch::Remember, true));
    ASSERT_TRUE(s.storeLogin("10.0.0.1:8080", "alice", "secret"));
    EXPECT_EQ(s.storedPassword(), "secret");
    EXPECT_FALSE(contains(fileText(s), "secret"));  // coded, never in clear

    const struct {
        ClientSettings::Switch which;
        bool on;
        bool remember, signIn, reconnect, passwordKept;
    } steps[] = {
        {ClientSettings::Switch::SignIn, true, true, true, false, true},
        {ClientSettings::Switch::Reconnect, true, true, true, true, true},
        // Remember off: nothing may sign in or reconnect without it, and the password goes.
        {ClientSettings::Switch::Remember, false, false, false, false, false},
        {ClientSettings::Switch::Reconnect, true, true, false, true, false},
        {ClientSettings::Switch::SignIn, false, true, false, true, false},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(s.setSwitch(step.which, step.on));
        const auto sw = s.switches();
        SCOPED_TRACE(int(step.which));
        EXPECT_EQ(sw.remember, step.remember);
        EXPECT_EQ(sw.signIn, step.signIn);
        EXPECT_EQ(sw.reconnect, step.reconnect);
        EXPECT_EQ(s.storedPassword().has_value(), step.passwordKept);
    }
    // The erased password is gone from the file, not only hidden by the switch.
    EXPECT_FALSE(passwordOnDisk(dir.path()).has_value());

    // A login with remember off keeps the account and the gateway, never the password.
    ASSERT_TRUE(s.setSwitch(ClientSettings::Switch::Remember, false));
    ASSERT_TRUE(s.storeLogin("10.0.0.2", "bob", "hunter2"));
    const StoredLogin stored = s.storedLogin();
    EXPECT_EQ(stored.gateway, "10.0.0.2");
    EXPECT_EQ(stored.account, "bob");
    EXPECT_FALSE(stored.password.has_value());
    EXPECT_FALSE(passwordOnDisk(dir.path()).has_value());

    // A deliberate logout is remembered until the next login.
    ASSERT_TRUE(s.forgetGateway(true));
    EXPECT_TRUE(s.loggedOutOnPurpose());
    EXPECT_TRUE(s.storedLogin().gateway.empty());
    ASSERT_TRUE(s.storeLogin("10.0.0.2", "bob", "hunter2"));
    EXPECT_FALSE(s.loggedOutOnPurpose());
}

TEST(ClientSettings, FailedWriteNamesThePathAndTheReason) {
    TempDir dir;
    // A directory where the file should be.
    ASSERT_TRUE(std::filesystem::create_directory(dir.path() + "/TavexConfig"));
    ClientSettings s(dir.path());
    EXPECT_FALSE(s.setSwitch(ClientSettings::Switch::Remember, true));
    EXPECT_TRUE(contains(s.lastError(), dir.path() + "/TavexConfig")) << s.lastError();
    EXPECT_FALSE(s.storeLogin("g", "a", "p"));
    EXPECT_FALSE(s.lastError().empty());
}

// ---- checks before a login ------------------------------------------------------------------

TEST(LoginPreflight, ChecksInOrderAndTheFormLimit) {
    const std::string ids = "mac1=00:11:22:33:44:55";
    const std::string longName(200, 'a');
    const struct {
        bool network;
        std::string account, password;
        std::string expected;  // a key of the string table, "limit", or empty for none
    } cases[] = {
        {false, "", "", "TvClient_NetworkError"},
        {true, "", "", "Please enter your username"},
        {true, "alice", "", "Please enter your password"},
        {true, "alice", "secret", ""},
        {true, longName, "secret", "limit"},
        {true, "alice", longName, "limit"},
    };
    for (const auto& c : cases) {
        auto problem = LoginPreflight::firstProblem({c.network, c.account, c.password, ids, "net"});
        SCOPED_TRACE(c.expected);
        if (c.expected.empty()) {
            EXPECT_FALSE(problem.has_value());
        } else if (c.expected == "limit") {
            ASSERT_TRUE(problem.has_value());
            EXPECT_NE(problem->find("255"), std::string::npos) << *problem;
        } else {
            EXPECT_EQ(problem, L(c.expected));
        }
    }
}

// ---- the command line both programs read ----------------------------------------------------

// The developer options through the strict reader: what is taken, and the message for what is
// not. `problem` is the start of the message; empty for a line that is taken.
TEST(DeveloperOptions, ReadStrictlyWithAMessageForEachFault) {
    const struct {
        std::vector<std::string> args;
        std::string problem;
        std::string probe;  // host:port taken, when taken
        unsigned tlsPort;
        std::string pushUrl;
        std::vector<std::string> words;
    } cases[] = {
        {{"--probe", "127.0.0.1:8080"}, "", "127.0.0.1:8080", 443, "", {}},
        {{"--probe=portal.test"}, "", "portal.test:80", 443, "", {}},
        {{"--probe", "h", "--tls-port", "1", "--tls-port=65535"}, "", "h:80", 65535, "", {}},
        {{"--probe", "h", "--push-url", "https://push.test:8443/p?q=1"},
         "",
         "h:80",
         443,
         "https://push.test:8443/p?q=1",
         {}},
        {{"--", "--probe", "-"}, "", "", 443, "", {"--probe", "-"}},
        {{"-", "word"}, "", "", 443, "", {"-", "word"}},
        {{"--probe", "h:0"}, "--probe wants HOST[:PORT]", "", 0, "", {}},
        {{"--probe", "h:65536"}, "--probe wants HOST[:PORT]", "", 0, "", {}},
        {{"--probe", ":80"}, "--probe wants HOST[:PORT]", "", 0, "", {}},
        {{"--probe", "h:+80"}, "--probe wants HOST[:PORT]", "", 0, "", {}},
        {{"--tls-port", "443x"}, "--tls-port wants a port", "", 0, "", {}},
        {{"--ntp-port=-5"}, "--ntp-port wants a port", "", 0, "", {}},
        {{"--update", "u:99999999999"}, "--update wants HOST[:PORT]", "", 0, "", {}},
        {{"--push-url", "ftp://push.test/"}, "--push-url wants an http", "", 0, "", {}},
        {{"--push-url", "http:///nohost"}, "--push-url wants an http", "", 0, "", {}},
        {{"--push-url", "push.test"}, "--push-url wants an http", "", 0, "", {}},
        {{"--skip-network-check"}, "--skip-network-check is only", "", 0, "", {}},
        {{"--probe"}, "--probe wants a value", "", 0, "", {}},
        {{"--probe", "--tls-port", "1"}, "--probe wants a value", "", 0, "", {}},
        {{"--probe", "-x"}, "--probe wants a value", "", 0, "", {}},
        {{"--skip-network-check=yes"}, "--skip-network-check takes no value", "", 0, "", {}},
        {{"--frobnicate"}, "unknown option '--frobnicate'", "", 0, "", {}},
        {{"-x"}, "unknown option '-x'", "", 0, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        ParsedArguments given;
        std::string problem;
        const auto lookup = [](const std::string& name) -> std::optional<bool> {
            if (const DeveloperOptions::Option* o = DeveloperOptions::find(name))
                return o->takesValue;
            return std::nullopt;
        };
        DeveloperOptions options;
        const bool taken = ArgumentReader::read(c.args, {}, lookup, given, problem) &&
                           options.parse(given, problem);
        if (!c.problem.empty()) {
            EXPECT_FALSE(taken);
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
            continue;
        }
        ASSERT_TRUE(taken) << problem;
        EXPECT_EQ(given.words, c.words);
        EXPECT_EQ(options.simulated, !c.probe.empty());
        if (options.simulated) {
            EXPECT_EQ(options.engine.probeHost + ":" + std::to_string(options.engine.probePort),
                      c.probe);
        }
        EXPECT_EQ(options.engine.tlsPort, c.tlsPort);
        // A simulated portal asks no push service unless one is named; a real one asks the
        // built-in service.
        if (!c.pushUrl.empty()) {
            EXPECT_EQ(options.pushUrlOrDefault(), c.pushUrl);
        } else {
            EXPECT_EQ(options.pushUrlOrDefault().empty(), options.simulated);
        }
    }
}

// The help lists every option, one a line, the descriptions lined up in one column.
TEST(DeveloperOptions, HelpListsEveryOptionInOneColumn) {
    const std::string help = DeveloperOptions::helpText();
    size_t start = 0;
    size_t lines = 0;
    for (const DeveloperOptions::Option& o : DeveloperOptions::options()) {
        const size_t end = help.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = help.substr(start, end - start);
        start = end + 1;
        ++lines;
        EXPECT_EQ(line.rfind(std::string("  --") + o.name, 0), 0u) << line;
        EXPECT_EQ(line.find(o.help), 25u) << line;
    }
    EXPECT_EQ(start, help.size()) << "nothing after the last option";
    EXPECT_GT(lines, 0u);
}

// ---- the keep-alive machine -----------------------------------------------------------------

// Answers every operation from a script, in order; what it was asked is recorded.
class ScriptedEngine : public SessionEngine {
  public:
    struct Answer {
        bool ok = true;
        int code = 0;
        bool alreadyOnline = false;
        IEngineDiagnostics::StatusOutcome status = IEngineDiagnostics::StatusOutcome::Online;
    };
    std::deque<Answer> answers;
    std::vector<std::string> calls;  // "login G A P" / "status G"
    std::string ids = "mac1=00:11:22:33:44:55";
    std::function<void()> beforeLoginAnswer;

    void login(const LoginRequest& r, Done done) override {
        calls.push_back("login " + r.gateway + " " + r.account + " " + r.password);
        if (beforeLoginAnswer) beforeLoginAnswer();
        EngineOutcome o = next(EngineOutcome::Kind::Login);
        o.gateway = r.gateway.empty() ? "found:80" : r.gateway;
        done(o);
    }
    void logout(const std::string& g, Done done) override {
        calls.push_back("logout " + g);
        done(next(EngineOutcome::Kind::Logout));
    }
    void queryStatus(const std::string& g, Done done) override {
        calls.push_back("status " + g);
        EngineOutcome o = next(EngineOutcome::Kind::Status);
        o.gateway = g;
        o.timeText = "12";
        o.flowText = "3.500";
        done(o);
    }
    bool busy() const override { return false; }
    const std::string& deviceIds() const override { return ids; }

  private:
    EngineOutcome next(EngineOutcome::Kind kind) {
        EngineOutcome o;
        o.kind = kind;
        Answer a;
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        } else {
            ADD_FAILURE() << "no scripted answer for a call";
        }
        o.ok = a.ok;
        o.code = a.ok ? 0 : a.code;
        o.alreadyOnline = a.alreadyOnline;
        o.status = a.ok ? IEngineDiagnostics::StatusOutcome::Online : a.status;
        return o;
    }
};

using testutil::HandTimer;

std::string kindName(KeepAlive::Event::Kind k) {
    using K = KeepAlive::Event::Kind;
    switch (k) {
        case K::Restoring:
            return "restoring";
        case K::Online:
            return "online";
        case K::StatusLost:
            return "lost";
        case K::LoggingIn:
            return "logging-in";
        case K::LoggedIn:
            return "logged-in";
        case K::AlreadyOnline:
            return "already-online";
        case K::LoginFailed:
            return "failed";
        case K::LoginNotPossible:
            return "not-possible";
        case K::SettingsNotSaved:
            return "not-saved";
        case K::RetryIn:
            return "retry";
        case K::Paused:
            return "paused";
        case K::Resumed:
            return "resumed";
        case K::NetworkChanged:
            return "network";
        case K::NothingToWatch:
            return "nothing";
        case K::Ended:
            return "ended";
        case K::Waiting:
            return "waiting";
        case K::KeptElsewhere:
            return "elsewhere";
        case K::LoggedOutMeanwhile:
            return "undone";
        case K::NetworkAsksForLogin:
            return "portal";
        case K::NetworkConfirmed:
            return "confirmed";
        case K::NetworkState:
            return "network-state";
    }
    return "?";
}

using A = ScriptedEngine::Answer;
const A ok{};
const A lostNotLoggedIn{false, 0, false, IEngineDiagnostics::StatusOutcome::NotLoggedIn};
const A refused{false, engine_result::kAccountBreakOff};
const A noPortal{false, engine_result::kNoPortal};
const A already{true, 0, true};

struct Scenario {
    const char* name;
    // Stored before the start.
    std::string gateway;
    bool remember, signIn, reconnect;
    // The window's keep-alive: a refusal ends it, and so does a loss with reconnect off; the
    // service keeps trying, or waits for a login.
    bool window;
    std::vector<A> answers;
    // After the start: 'f' fires the pending timer, 'n' reports a network change, 'o' logs out
    // on purpose (as another process would), 'l' logs in elsewhere (stores a gateway).
    const char* actions;
    const char* events;  // expected, space-separated
    const char* delays;  // the pending timer after each wake-up and at the end, e.g. "30000 "
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

class KeepAliveScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(KeepAliveScenarios, Run) {
    const Scenario& sc = GetParam();
    TempDir dir;
    ClientSettings settings(dir.path());
    ASSERT_TRUE(settings.setSwitch(ClientSettings::Switch::Remember, sc.remember));
    ASSERT_TRUE(settings.storeLogin(sc.gateway, "alice", "secret"));
    ASSERT_TRUE(settings.setSwitch(ClientSettings::Switch::SignIn, sc.signIn));
    ASSERT_TRUE(settings.setSwitch(ClientSettings::Switch::Reconnect, sc.reconnect));
    if (!sc.remember) {
        ASSERT_TRUE(settings.setSwitch(ClientSettings::Switch::Remember, false));
    }

    ScriptedEngine engine;
    engine.answers.assign(sc.answers.begin(), sc.answers.end());
    HandTimer timer;
    int64_t now = 1000000;
    KeepAlive::Config config;
    config.intervalSeconds = 30;
    config.stopWhenRefused = sc.window;
    config.waitForLogin = !sc.window;
    config.nowMs = [&] { return now; };
    std::vector<std::string> events, delays;
    KeepAlive keepAlive(settings, engine, timer, config, [&](const KeepAlive::Event& e) {
        std::string name = kindName(e.kind);
        if (e.kind == KeepAlive::Event::Kind::RetryIn) name += std::to_string(e.seconds);
        events.push_back(name);
    });
    keepAlive.start();
    delays.push_back(std::to_string(timer.pendingMs));
    for (const char* a = sc.actions; *a; ++a) {
        switch (*a) {
            case 'f':
                // Firing the wake-up is that much time passing.
                now += std::max(0, timer.pendingMs);
                ASSERT_TRUE(timer.fire()) << "nothing pending at action " << (a - sc.actions);
                break;
            case 'n':
                keepAlive.networkChanged();
                break;
            case 'o':
                ASSERT_TRUE(settings.forgetGateway(true));
                break;
            case 'l':
                ASSERT_TRUE(settings.storeLogin("10.1.1.1", "alice", "secret"));
                break;
        }
        delays.push_back(std::to_string(timer.pendingMs));
    }
    EXPECT_EQ(join(events), sc.events) << sc.name;
    EXPECT_EQ(join(delays), sc.delays) << sc.name;
    EXPECT_TRUE(engine.answers.empty()) << sc.name << ": answers left over";
}

// clang-format off
const Scenario kScenarios[] = {
    {"RestoreSucceedsAndTicks", "10.0.0.1", true, false, false, false,
     {ok, ok}, "f",
     "restoring online online", "30000 30000"},
    {"RestoreFailsWithoutReconnectEndsTheWindows", "10.0.0.1", true, false, false, true,
     {lostNotLoggedIn}, "",
     "restoring lost ended", "-1"},
    // The service waits for the next login instead of ending (a unit would restart it in a
    // loop); it asks the gateway quietly each interval and says nothing until a login is back.
    {"RestoreFailsWithoutReconnectTheServiceWaits", "10.0.0.1", true, false, false, false,
     {lostNotLoggedIn, lostNotLoggedIn, ok}, "ff",
     "restoring lost waiting online", "30000 30000 30000"},
    {"RestoreFailsThenReconnects", "10.0.0.1", true, false, true, false,
     {lostNotLoggedIn, ok, ok}, "",
     "restoring lost logging-in logged-in online", "30000"},
    {"SignInAtStart", "", true, true, false, false,
     {ok, ok}, "",
     "logging-in logged-in online", "30000"},
    {"NothingToWatchEndsTheWindows", "", true, false, true, true,
     {}, "",
     "nothing", "-1"},
    // The service waits for a login to be stored, looking each interval; then keeps it alive.
    {"NothingToWatchTheServiceWaitsForALogin", "", true, false, true, false,
     {ok}, "fflf",
     "nothing resumed online", "30000 30000 30000 30000 30000"},
    {"SignInWithoutRememberedPasswordIsNotTried", "", false, false, false, true,
     {}, "",
     "nothing", "-1"},
    // Refused three times: the waits double; a good status starts them over.
    {"BackOffDoublesAndResets", "10.0.0.1", true, false, true, false,
     {lostNotLoggedIn, refused, refused, refused, ok, ok, lostNotLoggedIn, refused}, "ffff",
     "restoring lost logging-in failed retry30 logging-in failed retry60 logging-in failed "
     "retry120 logging-in logged-in online lost logging-in failed retry30",
     "30000 60000 120000 30000 30000"},
    {"RefusalEndsTheWindowsReconnect", "10.0.0.1", true, false, true, true,
     {lostNotLoggedIn, refused}, "",
     "restoring lost logging-in failed ended", "-1"},
    {"NoPortalIsRetriedEvenForTheWindow", "10.0.0.1", true, false, true, true,
     {lostNotLoggedIn, noPortal}, "",
     "restoring lost logging-in failed retry30", "30000"},
    // A deliberate logout elsewhere pauses the service until a login is made again.
    {"LogoutPausesUntilTheNextLogin", "10.0.0.1", true, false, true, false,
     {ok, lostNotLoggedIn, ok}, "offlf",
     "restoring online lost paused resumed online", "30000 30000 30000 30000 30000 30000"},
    // A network change is checked after a settling second instead of at the next tick; a burst
    // pushes the check back rather than making several.
    {"NetworkChangeChecksSoon", "10.0.0.1", true, false, true, false,
     {ok, lostNotLoggedIn, ok, ok}, "nnf",
     "restoring online network network lost logging-in logged-in online",
     "30000 1000 1000 30000"},
    // A network change checks at once, but the next login waits until an interval has passed
    // since the last one.
    {"NetworkChangeCutsTheBackOffShortButNotTheInterval", "10.0.0.1", true, false, true, false,
     {lostNotLoggedIn, noPortal, lostNotLoggedIn, ok, ok}, "nff",
     "restoring lost logging-in failed retry30 network lost retry29 logging-in logged-in online",
     "30000 1000 29000 30000"},
    {"AlreadyOnlineStoresNothing", "10.0.0.1", true, false, true, false,
     {lostNotLoggedIn, already, ok}, "",
     "restoring lost logging-in already-online online", "30000"},
    // A gateway that accepts every login and forgets it at once: each lost status right after a
    // login waits, twice as long each time, instead of logging in again at once.
    {"AGatewayThatForgetsEachLoginIsNotStormed", "10.0.0.1", true, false, true, false,
     {lostNotLoggedIn, ok, lostNotLoggedIn, ok, lostNotLoggedIn, ok, lostNotLoggedIn}, "ff",
     "restoring lost logging-in logged-in lost retry30 logging-in logged-in lost retry60 "
     "logging-in logged-in lost retry120",
     "30000 60000 120000"},
    {"TheWindowIsNotStormedEither", "10.0.0.1", true, false, true, true,
     {lostNotLoggedIn, ok, lostNotLoggedIn}, "",
     "restoring lost logging-in logged-in lost retry30", "30000"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, KeepAliveScenarios, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeepAlive, OnlyAcceptedCredentialsAreStoredAndAFailedStoreIsSaid) {
    TempDir dir;
    ClientSettings settings(dir.path());
    ASSERT_TRUE(settings.setSwitch(ClientSettings::Switch::SignIn, true));
    ASSERT_TRUE(settings.storeLogin("", "alice", "secret"));
    ScriptedEngine engine;
    engine.answers = {ok, ok};
    HandTimer timer;
    std::vector<std::string> events;
    std::string notSaved;
    KeepAlive k(settings, engine, timer, {}, [&](const KeepAlive::Event& e) {
        events.push_back(kindName(e.kind));
        if (e.kind == KeepAlive::Event::Kind::SettingsNotSaved) notSaved = e.text;
    });
    // The file turns into a directory while the login is under way.
    engine.beforeLoginAnswer = [&] {
        std::filesystem::remove(settings.filePath());
        std::filesystem::create_directory(dir.path() + "/TavexConfig");
    };
    k.start();
    EXPECT_EQ(join(events), "logging-in logged-in not-saved online");
    EXPECT_TRUE(contains(notSaved, "TavexConfig")) << notSaved;
    EXPECT_EQ(engine.calls.front(), "login  alice secret");
}

// A login at 10.0.0.1 with the password kept and reconnect on.
bool storeLoginToKeep(ClientSettings& settings) {
    return settings.setSwitch(ClientSettings::Switch::Remember, true) &&
           settings.storeLogin("10.0.0.1", "alice", "secret") &&
           settings.setSwitch(ClientSettings::Switch::Reconnect, true);
}

// The user logs out (another process marks it) while the keep-alive's own login is under way:
// that login is not stored but ended again, and the keep-alive waits for the next login.
TEST(KeepAlive, ALogoutDuringItsOwnLoginIsNotUndone) {
    TempDir dir;
    ClientSettings settings(dir.path());
    ASSERT_TRUE(storeLoginToKeep(settings));
    ScriptedEngine engine;
    engine.answers = {lostNotLoggedIn, ok, ok};
    engine.beforeLoginAnswer = [&] {
        ASSERT_TRUE(ClientSettings(dir.path()).setLoggedOutOnPurpose(true));
        ASSERT_TRUE(ClientSettings(dir.path()).forgetGateway(true));
    };
    HandTimer timer;
    std::vector<std::string> events;
    KeepAlive k(settings, engine, timer, {},
                [&](const KeepAlive::Event& e) { events.push_back(kindName(e.kind)); });
    k.start();
    EXPECT_EQ(join(events), "restoring lost logging-in undone paused");
    EXPECT_EQ(engine.calls.back(), "logout 10.0.0.1");
    EXPECT_TRUE(settings.loggedOutOnPurpose());
    EXPECT_FALSE(settings.storedGateway().has_value());
    EXPECT_EQ(k.state(), KeepAlive::State::Paused);
}

// Only the keeper of the data folder logs in by itself; the others follow the status, and take
// over once the keeper has gone.
TEST(KeepAlive, OnlyTheKeeperLogsInAndAnotherTakesOver) {
    TempDir dir;
    ClientSettings settings(dir.path());
    ASSERT_TRUE(storeLoginToKeep(settings));
    ScriptedEngine engine;
    engine.answers = {
        lostNotLoggedIn, lostNotLoggedIn, ok, lostNotLoggedIn, lostNotLoggedIn, ok, ok};
    HandTimer timer;
    int64_t now = 0;
    bool keeper = false;
    KeepAlive::Config config;
    config.waitForLogin = true;
    config.mayLogIn = [&] { return keeper; };
    config.keeper = [] { return std::string("tavex watch (pid 42)"); };
    config.nowMs = [&] { return now; };
    std::vector<std::string> events;
    std::string who;
    KeepAlive k(settings, engine, timer, config, [&](const KeepAlive::Event& e) {
        events.push_back(kindName(e.kind));
        if (e.kind == KeepAlive::Event::Kind::KeptElsewhere) who = e.text;
    });
    auto fire = [&] {
        now += timer.pendingMs;
        return timer.fire();
    };
    k.start();  // lost: the keeper logs in, not this one
    EXPECT_EQ(who, "tavex watch (pid 42)");
    ASSERT_TRUE(fire());  // still lost: nothing new to say
    ASSERT_TRUE(fire());  // the keeper's login is back
    ASSERT_TRUE(fire());  // lost again
    keeper = true;        // the keeper has gone
    ASSERT_TRUE(fire());
    EXPECT_EQ(join(events),
              "restoring lost elsewhere online lost elsewhere lost logging-in logged-in online");
    EXPECT_EQ(std::count_if(engine.calls.begin(), engine.calls.end(),
                            [](const std::string& c) { return c.rfind("login", 0) == 0; }),
              1);
    EXPECT_TRUE(engine.answers.empty());
}

// The switch is read under the lock the record is written under: a "remember off" that comes
// while a login is being stored never leaves the password on disk.
TEST(ClientSettings, RememberOffRacingALoginLeavesNoPassword) {
    TempDir dir;
    int kept = 0;
    for (int round = 0; round < 40; ++round) {
        ClientSettings setup(dir.path());
        ASSERT_TRUE(setup.setSwitch(ClientSettings::Switch::Remember, true));
        std::atomic<bool> go{false};
        std::thread login([&] {
            ClientSettings s(dir.path());
            while (!go) std::this_thread::yield();
            EXPECT_TRUE(s.storeLogin("10.0.0.1", "alice", "secret"));
        });
        std::thread off([&] {
            ClientSettings s(dir.path());
            while (!go) std::this_thread::yield();
            EXPECT_TRUE(s.setSwitch(ClientSettings::Switch::Remember, false));
        });
        go = true;
        login.join();
        off.join();
        const ClientSettings after(dir.path());
        const bool onDisk = passwordOnDisk(dir.path()).has_value();
        if (!after.switchOn(ClientSettings::Switch::Remember) && onDisk) ++kept;
    }
    EXPECT_EQ(kept, 0) << "rounds that left the password on disk with remember off";
}

// Across processes and within one: one holder at a time, named to the others, and free again
// once it lets go (the kernel drops it with a process that ends).
TEST(KeepAliveOwnership, OneHolderNamedToTheOthers) {
    TempDir temporary;
    const std::string dir = temporary.path();
    KeepAliveOwnership first(dir, "tavex watch");
    KeepAliveOwnership second(dir, "tavex-client");
    EXPECT_FALSE(KeepAliveOwnership::holder(dir).has_value());
    ASSERT_TRUE(first.tryTake());
    EXPECT_FALSE(second.tryTake());
    const auto h = KeepAliveOwnership::holder(dir);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->pid, ::getpid());
    EXPECT_EQ(KeepAliveOwnership::describe(*h),
              "tavex watch (pid " + std::to_string(::getpid()) + ")");
    first.release();
    EXPECT_FALSE(KeepAliveOwnership::holder(dir).has_value());
    EXPECT_TRUE(second.tryTake());
    EXPECT_EQ(KeepAliveOwnership::holder(dir)->program, "tavex-client");
}

// ---- the engine worker ----------------------------------------------------------------------

// An engine whose login blocks until released, and that notices overlapping calls.
class SlowEngine : public ITavexAuth {
  public:
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> release{false};
    std::atomic<int> statusCalls{0};

    struct Enter {
        SlowEngine& e;
        explicit Enter(SlowEngine& engine) : e(engine) {
            if (e.inside.fetch_add(1) != 0) e.overlapped = true;
        }
        ~Enter() { e.inside.fetch_sub(1); }
    };
    int login(std::string, std::string, std::string) override {
        Enter in(*this);
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
        return 1;
    }
    int logout() override {
        Enter in(*this);
        return 1;
    }
    int queryStatus() override {
        Enter in(*this);
        ++statusCalls;
        return 1;
    }
    int closeConnections() override { return 1; }
    void setDeviceId(std::string) override {}
    void setSsid(std::string) override {}
    std::string getMessage() override { return {}; }
    std::string getBoundIp() override { return {}; }
    std::string getBoundMac() override { return {}; }
    std::string getDeviceIds() override { return "ids"; }
    void setGateway(std::string) override {}
    std::string getGateway() override { return "gw"; }
    bool isOnline() override { return true; }
    std::string getFlowText() override { return "1.000"; }
    std::string getTimeText() override { return "1"; }
};

// Runs this thread's loop (where the worker's results arrive) until `done` or `limit`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return g_loop->runUntil(done, limit);
}

TEST(EngineWorker, RunsOneOperationAtATimeAndDeliversOnTheCallersThread) {
    auto* slow = new SlowEngine;
    EngineWorker worker(EngineWorker::Engine(slow, [](ITavexAuth* e) { delete e; }));
    std::vector<std::string> order;
    const auto mainThread = std::this_thread::get_id();
    bool onMain = true;
    auto note = [&](const char* what) {
        return [&, what](const EngineOutcome&) {
            order.push_back(what);
            onMain = onMain && std::this_thread::get_id() == mainThread;
        };
    };
    worker.login({"", "alice", "secret", ""}, note("login"));
    worker.queryStatus("gw", note("status"));
    worker.logout("gw", note("logout"));
    EXPECT_TRUE(worker.busy());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(slow->statusCalls, 0);  // queued behind the login, not beside it
    slow->release = true;
    ASSERT_TRUE(waitUntil([&] { return order.size() == 3; }, 20s));
    EXPECT_EQ(join(order), "login status logout");
    EXPECT_FALSE(slow->overlapped);
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(worker.busy());
}

TEST(EngineWorker, ShutdownDoesNotWaitForAStuckOperationForever) {
    auto* slow = new SlowEngine;  // its login ends on its own within about 10 s
    const auto started = std::chrono::steady_clock::now();
    {
        EngineWorker worker(EngineWorker::Engine(slow, [](ITavexAuth* e) { delete e; }));
        worker.login({"", "a", "p", ""}, nullptr);
        std::this_thread::sleep_for(50ms);
    }
    // Bounded by the worker's stop limit and the report limit, far below the stuck login.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9000ms);
    slow->release = true;  // the engine is still alive, held by the thread that uses it
    std::this_thread::sleep_for(100ms);
}

TEST(EngineWorker, LoginStatusLogoutAgainstTheSimulator) {
    tavexsim::SimConfig c;
    c.accounts = {{"alice", "secret", tavexsim::LoginAnswer{}}};
    tavexsim::PortalSim sim(c);
    std::string error;
    ASSERT_TRUE(sim.start(error)) << error;
    EngineWorker worker(testutil::engineConfigFor(sim), "00000000-0000-4000-8000-000000000000");

    std::optional<EngineOutcome> got;
    auto take = [&](const EngineOutcome& o) { got = o; };
    worker.login({"", "alice", "wrong", ""}, take);
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, 20s));
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->code, engine_result::kInvalidAccountOrPassword);
    EXPECT_EQ(got->message, L("TvClient_InvalidAccountOrPwd"));

    got.reset();
    worker.login({"", "alice", "secret", ""}, take);
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, 20s));
    ASSERT_TRUE(got->ok) << got->detail;
    EXPECT_FALSE(got->alreadyOnline);
    const std::string gateway = got->gateway;
    EXPECT_EQ(gateway, sim.gatewayAddress());

    // Logging in again while online: answered by the status page, nothing sent.
    got.reset();
    worker.login({gateway, "alice", "anything", ""}, take);
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, 20s));
    EXPECT_TRUE(got->ok && got->alreadyOnline);
    EXPECT_EQ(sim.records(tavexsim::Service::GatewayTls).size(), 2u);

    got.reset();
    worker.queryStatus(gateway, take);
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, 20s));
    EXPECT_TRUE(got->ok);
    EXPECT_FALSE(got->flowText.empty());

    got.reset();
    worker.logout(gateway, take);
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, 20s));
    EXPECT_TRUE(got->ok);

    got.reset();
    worker.queryStatus(gateway, take);
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, 20s));
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->status, IEngineDiagnostics::StatusOutcome::NotLoggedIn);
}

// ---- trust on first use for the gateway's certificate ---------------------------------------

const std::string kShaA(64, 'a');

// One real worker with trust on first use, against the simulator, with its fingerprint file.
struct TrustRig {
    TrustRig() {
        tavexsim::SimConfig c;
        c.accounts = {{"alice", "secret", tavexsim::LoginAnswer{}}};
        sim = std::make_unique<tavexsim::PortalSim>(c);
        std::string error;
        started = sim->start(error);
        worker = std::make_unique<EngineWorker>(testutil::engineConfigFor(*sim),
                                                "00000000-0000-4000-8000-000000000000");
        worker->trustOnFirstUse(&store);
    }
    ~TrustRig() { TavexAuth::waitForUpdateReports(10000); }
    EngineOutcome login() {
        std::optional<EngineOutcome> got;
        worker->login({"", "alice", "secret", ""}, [&](const EngineOutcome& o) { got = o; });
        EXPECT_TRUE(waitUntil([&] { return got.has_value(); }, 20s));
        return got.value_or(EngineOutcome{});
    }
    // A gateway that renewed its certificate, and no longer has the login.
    void renew() {
        std::string error;
        EXPECT_TRUE(sim->renewIdentity(error)) << error;
        sim->endAllSessions();
    }
    size_t loginRequests() const {
        size_t n = 0;
        for (const auto& r : sim->records(tavexsim::Service::GatewayTls)) n += r.method == "POST";
        return n;
    }

    TempDir dir;
    ClientSettings settings{dir.path()};
    GatewayCertificates store{
        settings.filePath(),
        [this] { return settings.switchOn(ClientSettings::Switch::StrictCertificate); }};
    std::unique_ptr<tavexsim::PortalSim> sim;
    bool started = false;
    std::unique_ptr<EngineWorker> worker;
};

TEST(EngineWorker, TrustOnFirstUseRefusesAChangeUnlessTurnedOffAndThenWarns) {
    TrustRig rig;
    ASSERT_TRUE(rig.started);
    const EngineOutcome first = rig.login();
    ASSERT_TRUE(first.ok) << first.detail;
    // The certificate is the TLS endpoint's.
    const std::string endpoint = first.certificateEndpoint;
    EXPECT_EQ(endpoint, "127.0.0.1:" + std::to_string(rig.sim->ports().gatewayTls));
    EXPECT_TRUE(GatewayCertificates::isFingerprint(first.certificateSha256));
    EXPECT_FALSE(first.certificateChanged);
    EXPECT_EQ(rig.store.fingerprint(endpoint), first.certificateSha256);

    // By default: refused after the handshake, before the form; the old one stays remembered.
    rig.renew();
    const size_t requests = rig.loginRequests();
    const EngineOutcome refused = rig.login();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, engine_result::kCertificateRefused);
    EXPECT_TRUE(refused.certificateChanged);
    EXPECT_EQ(refused.previousCertificateSha256, first.certificateSha256);
    ASSERT_TRUE(refused.message.has_value());
    for (const std::string& part : {endpoint, GatewayCertificates::display(first.certificateSha256),
                                    GatewayCertificates::display(refused.certificateSha256),
                                    std::string("tavex forget-certificate --gateway 127.0.0.1")})
        EXPECT_TRUE(contains(*refused.message, part)) << *refused.message;
    EXPECT_EQ(rig.loginRequests(), requests);
    EXPECT_FALSE(rig.sim->session("alice").has_value());
    EXPECT_EQ(rig.store.fingerprint(endpoint), first.certificateSha256);

    // Turned off: the login goes on, the new one replaces the old, and it is told, also when
    // the gateway then refuses the login.
    ASSERT_TRUE(rig.settings.setSwitch(ClientSettings::Switch::StrictCertificate, false));
    const EngineOutcome second = rig.login();
    ASSERT_TRUE(second.ok) << second.detail;
    EXPECT_TRUE(second.certificateChanged);
    EXPECT_EQ(second.previousCertificateSha256, first.certificateSha256);
    EXPECT_EQ(rig.store.fingerprint(endpoint), second.certificateSha256);
    EXPECT_TRUE(second.certificateNotSaved.empty());
    rig.renew();
    std::optional<EngineOutcome> wrong;
    rig.worker->login({"", "alice", "not-it", ""}, [&](const EngineOutcome& o) { wrong = o; });
    ASSERT_TRUE(waitUntil([&] { return wrong.has_value(); }, 20s));
    EXPECT_EQ(wrong->code, engine_result::kInvalidAccountOrPassword);
    EXPECT_TRUE(wrong->certificateChanged);
    EXPECT_EQ(wrong->previousCertificateSha256, second.certificateSha256);
    EXPECT_EQ(rig.store.fingerprint(endpoint), wrong->certificateSha256);

    // Strict again: the remembered certificate passes; forgetting accepts a new one.
    ASSERT_TRUE(rig.settings.setSwitch(ClientSettings::Switch::StrictCertificate, true));
    EXPECT_TRUE(rig.login().ok);
    rig.renew();
    ASSERT_TRUE(rig.store.forget("127.0.0.1"));
    const EngineOutcome accepted = rig.login();
    ASSERT_TRUE(accepted.ok) << accepted.detail;
    EXPECT_FALSE(accepted.certificateChanged);
}

// The certificate a login met is in the file before its result reaches the caller's loop: the
// file is written on the worker's thread, never on the thread that receives results (a window's
// GUI thread), and a result that is never delivered does not lose it.
TEST(EngineWorker, TheCertificateIsRememberedBeforeTheResultIsDelivered) {
    TrustRig rig;
    ASSERT_TRUE(rig.started);
    std::optional<EngineOutcome> got;
    rig.worker->login({"", "alice", "secret", ""}, [&](const EngineOutcome& o) { got = o; });
    const std::string endpoint = "127.0.0.1:" + std::to_string(rig.sim->ports().gatewayTls);
    // This thread's loop is not run meanwhile, so nothing can be delivered.
    std::optional<std::string> remembered;
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         !remembered && std::chrono::steady_clock::now() < end;) {
        remembered = rig.store.fingerprint(endpoint);
        if (!remembered) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(remembered.has_value());
    EXPECT_FALSE(got.has_value());
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, 20s));
    ASSERT_TRUE(got->ok) << got->detail;
    EXPECT_EQ(remembered, got->certificateSha256);
    EXPECT_TRUE(got->certificateNotSaved.empty());
}

// What an older version remembered per plain gateway address still guards the host: the login
// that meets another certificate there is refused, whatever plain address the network gave.
TEST(EngineWorker, AnOlderEntryForTheHostStillRefusesAnImpostor) {
    TrustRig rig;
    ASSERT_TRUE(rig.started);
    {
        const std::filesystem::path file(rig.store.filePath());
        std::filesystem::create_directories(file.parent_path());
        std::ofstream f(file, std::ios::binary);
        ASSERT_TRUE(f.good());
        f << "{\"gateways\":{\"127.0.0.1:36911\":\"" + kShaA + "\"}}";
    }
    const EngineOutcome o = rig.login();
    EXPECT_EQ(o.code, engine_result::kCertificateRefused);
    EXPECT_EQ(o.previousCertificateSha256, kShaA);
    EXPECT_EQ(rig.loginRequests(), 0u);
}

TEST(KeepAlive, ReconnectGoesThroughTheCertificateCheck) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "warn");
        TrustRig rig;
        ASSERT_TRUE(rig.started);
        const EngineOutcome first = rig.login();
        ASSERT_TRUE(first.ok) << first.detail;
        ASSERT_TRUE(rig.settings.setSwitch(ClientSettings::Switch::Reconnect, true));
        ASSERT_TRUE(rig.settings.storeLogin(first.gateway, "alice", "secret"));
        ASSERT_TRUE(rig.settings.setSwitch(ClientSettings::Switch::StrictCertificate, strict));
        rig.renew();

        HandTimer timer;
        std::vector<KeepAlive::Event> events;
        KeepAlive k(rig.settings, *rig.worker, timer, {},
                    [&](const KeepAlive::Event& e) { events.push_back(e); });
        const size_t requests = rig.loginRequests();
        ASSERT_TRUE(k.start());
        // Restoring, the status is lost, the keep-alive logs in again.
        using Kind = KeepAlive::Event::Kind;
        const Kind ends = strict ? Kind::RetryIn : Kind::Online;
        ASSERT_TRUE(waitUntil([&] { return !events.empty() && events.back().kind == ends; }, 30s));
        auto found = std::find_if(events.begin(), events.end(), [&](const auto& e) {
            return e.kind == (strict ? Kind::LoginFailed : Kind::LoggedIn);
        });
        ASSERT_NE(found, events.end());
        EXPECT_TRUE(found->outcome.certificateChanged);
        EXPECT_EQ(found->outcome.previousCertificateSha256, first.certificateSha256);
        if (strict) {
            EXPECT_EQ(found->outcome.code, engine_result::kCertificateRefused);
            EXPECT_EQ(rig.loginRequests(), requests);
        } else {
            EXPECT_EQ(rig.loginRequests(), requests + 1);
        }
        k.stop();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The thread's loop, where the worker and the settings writer deliver their results.
    tavex::PollLoop loop;
    tavex::EventLoop::setCurrent(&loop);
    g_loop = &loop;
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    g_loop = nullptr;
    tavex::EventLoop::setCurrent(nullptr);
    return status;
}
