// The password's place, end to end: the real `tavex` against the portal simulator, with a real
// Secret Service (gnome-keyring-daemon on a private bus, unlocked) where the test gives one, and
// without a session bus where it does not. secret-tool, from outside, and the settings file, read
// as any reader would, are the witnesses.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <sstream>

#include "ClientSettings.h"
#include "KeyringBus.h"
#include "PortalSim.h"
#include "SettingFileController.h"
#include "TavexAuth.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using tavexsim::LoginAnswer;
using tavexsim::Service;
using testutil::EnvChanges;

namespace {

struct Ran {
    int exit = -1;
    std::string output;  // standard output and error together
    Json::Value json() const {
        // The JSON object is the line that starts with '{'; messages may share the pipe.
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] != '{') continue;
            Json::Value root;
            Json::CharReaderBuilder b;
            std::unique_ptr<Json::CharReader> reader(b.newCharReader());
            if (reader->parse(line.data(), line.data() + line.size(), &root, nullptr)) return root;
            return {};
        }
        return {};
    }
    bool says(const std::string& text) const { return output.find(text) != std::string::npos; }
};

class KeyringCli : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = testutil::KeyringBus::missing();
        if (!missing.empty()) TAVEX_SKIP_WITHOUT(missing);
        tavexsim::SimConfig c;
        c.accounts = {{"alice", "secret", LoginAnswer{}}, {"bob", "hunter2", LoginAnswer{}}};
        sim_ = std::make_unique<tavexsim::PortalSim>(c);
        std::string error;
        ASSERT_TRUE(sim_->start(error)) << error;
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(keyring_.start(dir_.path(), error)) << error;
    }
    void TearDown() override { TavexAuth::waitForUpdateReports(10000); }

    std::vector<std::string> simOptions() const {
        const auto p = sim_->ports();
        return {"--probe",
                "127.0.0.1:" + std::to_string(p.probe),
                "--tls-port",
                std::to_string(p.gatewayTls),
                "--ntp-port",
                std::to_string(p.sntp),
                "--update",
                "127.0.0.1:" + std::to_string(p.update),
                "--skip-network-check"};
    }

    // `tavex ARGS` with the keyring's environment, changed by `env`.
    Ran tavex(const std::vector<std::string>& args, const std::string& input = {},
              const EnvChanges& env = {}) const {
        std::vector<std::string> argv{TAVEX_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto sim = simOptions();
        argv.insert(argv.end(), sim.begin(), sim.end());
        // The keyring's environment, with what `env` names replaced.
        EnvChanges all;
        for (const auto& entry : keyring_.env()) {
            bool replaced = false;
            for (const auto& change : env) replaced = replaced || change.first == entry.first;
            if (!replaced) all.push_back(entry);
        }
        all.insert(all.end(), env.begin(), env.end());
        testutil::CommandResult r = testutil::runCommand(argv, all, 60s, input);
        return {r.status, r.output};
    }
    // `tavex --json watch --interval 1` in the keyring's environment, running until stopped.
    bool startWatch(testutil::ChildProcess& watch) const {
        std::vector<std::string> argv{TAVEX_CLI_PATH, "--json", "watch", "--interval", "1"};
        const auto sim = simOptions();
        argv.insert(argv.end(), sim.begin(), sim.end());
        return watch.start(argv, keyring_.env());
    }
    Ran login(const std::string& account = "alice", const std::string& password = "secret") {
        return tavex({"login", "--account", account, "--password-stdin"}, password + "\n");
    }

    // Where nothing reaches this keyring: no bus address, no user bus in the runtime folder, and
    // a display that GLib could try to start a bus for.
    EnvChanges noBus() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                {"XDG_RUNTIME_DIR", dir_.path() + "/home"},
                {"DISPLAY", ":97"}};
    }

    std::string dataDir() const { return dir_.path() + "/data/tavex"; }
    std::optional<std::string> setting(const char* key) const {
        return tavex::SettingFileController(dataDir()).readParamInSettingFile(key);
    }
    std::string settingsText() const { return testutil::readFile(dataDir() + "/TavexConfig"); }
    std::optional<std::string> passwordInFile() const {
        return tavex::ClientSettings::decode(setting("TavexPass"));
    }

    std::unique_ptr<tavexsim::PortalSim> sim_;
    testutil::TempDir dir_;
    testutil::KeyringBus keyring_;
};

// What a desktop user sees: with remember on, the login leaves the password in the keyring and
// the settings file's record empty; the keep-alive reconnects with it; a login as another
// account does not leave the first one's behind; remember off erases it.
TEST_F(KeyringCli, RememberOnKeepsThePasswordInTheKeyringAndOffErasesIt) {
    ASSERT_EQ(tavex({"set", "remember", "on"}).exit, 0);
    Ran in = login();
    ASSERT_EQ(in.exit, 0) << in.output;
    // The record is there, written empty.
    EXPECT_NE(settingsText().find("TavexPass:=;\n"), std::string::npos) << settingsText();
    EXPECT_EQ(setting("TavexPassKeyring"), std::string("YES"));
    auto found = keyring_.search();
    EXPECT_EQ(found.items, 1);
    EXPECT_TRUE(found.has("secret = secret"));
    EXPECT_TRUE(found.has("attribute.account = alice"));

    const Json::Value shown = tavex({"--json", "show"}).json();
    EXPECT_TRUE(shown["passwordStored"].asBool());
    EXPECT_EQ(shown["passwordStore"].asString(), "keyring");
    EXPECT_TRUE(shown["keyringProblem"].isNull());
    EXPECT_TRUE(tavex({"show"}).says("Password stored: yes, in the desktop keyring"));

    // Reconnect finds the password it needs there, and a drop is followed by a login with it.
    Ran reconnect = tavex({"set", "reconnect", "on"});
    ASSERT_EQ(reconnect.exit, 0) << reconnect.output;
    EXPECT_FALSE(reconnect.says("No password is stored")) << reconnect.output;
    testutil::ChildProcess watch;
    ASSERT_TRUE(startWatch(watch));
    ASSERT_TRUE(sim_->waitForRecords(Service::Gateway, 1, 15s));
    sim_->endAllSessions();
    ASSERT_TRUE(sim_->waitForRecords(Service::GatewayTls, 2, 20s)) << watch.output();
    EXPECT_TRUE(watch.readUntil(
        [](const std::string& out) { return out.find("\"logged-in\"") != std::string::npos; }, 10s))
        << watch.output();
    watch.stop();
    EXPECT_TRUE(sim_->session("alice").has_value());

    // Another account: its password replaces the first one's, which does not stay behind.
    ASSERT_EQ(tavex({"logout"}).exit, 0);
    ASSERT_EQ(login("bob", "hunter2").exit, 0);
    found = keyring_.search();
    EXPECT_EQ(found.items, 1);
    EXPECT_TRUE(found.has("attribute.account = bob"));
    EXPECT_TRUE(found.has("secret = hunter2"));

    Ran off = tavex({"set", "remember", "off"});
    ASSERT_EQ(off.exit, 0) << off.output;
    EXPECT_EQ(keyring_.search().items, 0);
    EXPECT_EQ(setting("TavexPassKeyring"), std::string("NO"));
    EXPECT_FALSE(passwordInFile().has_value());
    const Json::Value after = tavex({"--json", "show"}).json();
    EXPECT_FALSE(after["passwordStored"].asBool());
    EXPECT_TRUE(after["passwordStore"].isNull());
}

// A password an earlier version left in the settings file moves at the first run that finds a
// keyring, and leaves the file only once the keyring has confirmed it: a locked keyring keeps it
// in the file (and says why), an open one takes it.
TEST_F(KeyringCli, APasswordInTheFileMovesOnlyOnceTheKeyringTakesIt) {
    {
        tavex::ClientSettings old(dataDir());
        ASSERT_TRUE(old.setSwitch(tavex::ClientSettings::Switch::Remember, true));
        ASSERT_TRUE(old.storeLogin("10.0.0.1", "alice", "secret"));
    }
    ASSERT_EQ(passwordInFile(), std::string("secret"));

    std::string answer;
    ASSERT_TRUE(keyring_.lock(&answer)) << answer;
    const Json::Value locked = tavex({"--json", "show"}).json();
    EXPECT_EQ(locked["passwordStore"].asString(), "file");
    EXPECT_EQ(locked["keyringProblem"].asString().rfind("locked", 0), 0u) << answer;
    EXPECT_EQ(passwordInFile(), std::string("secret"));
    EXPECT_NE(setting("TavexPassKeyring"), std::string("YES"));
    EXPECT_TRUE(tavex({"show"}).says("yes, in the settings file (the desktop keyring: locked"));

    // The keyring unlocked again: the next run moves it.
    ASSERT_TRUE(keyring_.unlock(&answer)) << answer;
    const Json::Value moved = tavex({"--json", "show"}).json();
    EXPECT_EQ(moved["passwordStore"].asString(), "keyring");
    EXPECT_TRUE(moved["passwordStored"].asBool());
    EXPECT_FALSE(passwordInFile().has_value());
    EXPECT_EQ(setting("TavexPassKeyring"), std::string("YES"));
    EXPECT_TRUE(keyring_.search().has("secret = secret"));
}

// Where no keyring answers, or the user keeps it out, the password stays in the settings file
// as before and `show` says so. Without a bus address, a display must not lead GLib to start a
// bus of its own.
TEST_F(KeyringCli, WithoutAKeyringThePasswordStaysInTheFile) {
    struct Case {
        const char* what;
        EnvChanges env;
        std::string problem;  // how keyringProblem begins
    };
    const std::vector<Case> cases{
        {"no session bus (an ssh session with X forwarding)", noBus(), "no session bus"},
        {"turned off", {{"TAVEX_KEYRING", "off"}}, "the keyring is turned off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tavex({"set", "remember", "on"}, {}, c.env).exit, 0);
        Ran in = tavex({"login", "--account", "alice", "--password-stdin"}, "secret\n", c.env);
        ASSERT_EQ(in.exit, 0) << in.output;
        EXPECT_EQ(passwordInFile(), std::string("secret"));
        const Json::Value shown = tavex({"--json", "show"}, {}, c.env).json();
        EXPECT_EQ(shown["passwordStore"].asString(), "file");
        EXPECT_TRUE(
            shown["keyringProblem"].asString().rfind(c.problem, 0) == 0)
            << shown["keyringProblem"].asString();
        EXPECT_TRUE(
            tavex({"show"}, {}, c.env).says("Password stored: yes, in the settings file\n"));
        EXPECT_EQ(keyring_.search().items, 0);
        ASSERT_EQ(tavex({"logout"}, {}, c.env).exit, 0);
        ASSERT_EQ(tavex({"set", "remember", "off"}, {}, c.env).exit, 0);
    }
}

// A keep-alive whose password is in a keyring that is locked (a user unit started before the
// desktop session unlocked it) says so, rather than asking for a password it has, and logs in
// once the keyring opens.
TEST_F(KeyringCli, AWatchWaitsForALockedKeyringAndLogsInOnceItOpens) {
    ASSERT_EQ(tavex({"set", "remember", "on"}).exit, 0);
    ASSERT_EQ(login().exit, 0);
    ASSERT_EQ(tavex({"set", "reconnect", "on"}).exit, 0);
    std::string answer;
    ASSERT_TRUE(keyring_.lock(&answer)) << answer;

    testutil::ChildProcess watch;
    ASSERT_TRUE(startWatch(watch));
    ASSERT_TRUE(sim_->waitForRecords(Service::Gateway, 2, 15s));
    sim_->endAllSessions();
    ASSERT_TRUE(watch.readUntil(
        [](const std::string& out) {
            return out.find("\"login-not-possible\"") != std::string::npos;
        },
        15s))
        << watch.output();
    EXPECT_TRUE(watch.output().find("desktop keyring, which cannot be read now (locked)") !=
                std::string::npos)
        << watch.output();
    EXPECT_EQ(watch.output().find("tavex set remember on"), std::string::npos) << watch.output();
    EXPECT_EQ(sim_->records(Service::GatewayTls).size(), 1u);

    // The desktop session unlocks it.
    ASSERT_TRUE(keyring_.unlock(&answer)) << answer;
    EXPECT_TRUE(sim_->waitForRecords(Service::GatewayTls, 2, 20s)) << watch.output();
    watch.stop();
}

// "remember off" typed where the keyring cannot be reached (an ssh session into the desktop's
// machine) cannot erase it there: it says so, and the next run that reaches the keyring does.
TEST_F(KeyringCli, RememberOffWhereTheKeyringCannotBeReachedIsFinishedWhereItCan) {
    ASSERT_EQ(tavex({"set", "remember", "on"}).exit, 0);
    ASSERT_EQ(login().exit, 0);
    ASSERT_EQ(keyring_.search().items, 1);

    const Ran there = tavex({"show"}, {}, noBus());
    EXPECT_TRUE(there.says("in the desktop keyring, which cannot be read here (no session bus"))
        << there.output;
    const Ran off = tavex({"set", "remember", "off"}, {}, noBus());
    ASSERT_EQ(off.exit, 0) << off.output;
    EXPECT_TRUE(off.says("erased the next time tavex runs where the keyring answers"))
        << off.output;
    EXPECT_EQ(keyring_.search().items, 1);
    EXPECT_EQ(setting("TavexPassKeyring"), std::string("YES"));
    EXPECT_EQ(setting("TavexRememberPass"), std::string("NO"));

    ASSERT_EQ(tavex({"show"}).exit, 0);
    EXPECT_EQ(keyring_.search().items, 0);
    EXPECT_EQ(setting("TavexPassKeyring"), std::string("NO"));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
