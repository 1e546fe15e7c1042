// The password in a real Secret Service: gnome-keyring-daemon on a private session bus, unlocked
// for the test, checked from outside with secret-tool. Then the places without one (no bus, no
// service on the bus, no libsecret, a bus that never answers, a stopped service), which must give
// "no service" or "no answer" rather than hang. Each operation runs in keyring_probe, a process of
// its own (see there).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "KeyringBus.h"

using namespace std::chrono_literals;
using testutil::EnvChanges;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Runs keyring_probe with `args` in `env`; its lines, or a failure when it did not end in time.
std::vector<std::string> probe(const std::vector<std::string>& args, const EnvChanges& env) {
    std::vector<std::string> argv{KEYRING_PROBE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::CommandResult r = testutil::runCommand(argv, env, 30s);
    EXPECT_EQ(r.status, 0) << "keyring_probe did not end cleanly: " << r.output;
    return lines(r.output);
}

bool haveLibsecret() {
    // Only asks whether it is there; the handle stays open (GLib cannot be unloaded safely).
    return ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_LOCAL) != nullptr;
}

using Found = testutil::KeyringBus::Found;

}  // namespace

class KeyringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = testutil::KeyringBus::missing();
        if (!missing.empty()) TAVEX_SKIP_WITHOUT(missing);
        ASSERT_TRUE(dir_.ok());
        std::string error;
        ASSERT_TRUE(keyring_.start(dir_.path(), error)) << error;
        env_ = keyring_.env();
    }

    Found search() const { return keyring_.search(); }

    // Locks the login keyring through the Secret Service's own Lock call.
    void lockKeyring() const {
        std::string output;
        ASSERT_TRUE(keyring_.lock(&output)) << output;
    }

    testutil::TempDir dir_;
    testutil::KeyringBus keyring_;
    EnvChanges env_;
};

TEST_F(KeyringTest, StoreLookupReplaceEraseAsSeenFromOutside) {
    EXPECT_EQ(probe({"available"}, env_), std::vector<std::string>{"available"});
    EXPECT_EQ(probe({"store", "alice", "10.0.0.1", "first-pw", ",", "lookup", "alice"}, env_),
              (std::vector<std::string>{"stored", "found password=first-pw"}));
    Found f = search();
    EXPECT_EQ(f.items, 1);
    EXPECT_TRUE(f.has("label = Tavex portal password for alice at 10.0.0.1"));
    EXPECT_TRUE(f.has("secret = first-pw"));
    EXPECT_TRUE(f.has("attribute.account = alice"));

    // A login through another gateway replaces the item rather than adding a second one.
    EXPECT_EQ(probe({"store", "alice", "10.9.9.9:8080", "second-pw", ",", "lookup", "alice"}, env_),
              (std::vector<std::string>{"stored", "found password=second-pw"}));
    f = search();
    EXPECT_EQ(f.items, 1);
    EXPECT_TRUE(f.has("label = Tavex portal password for alice at 10.9.9.9:8080"));
    EXPECT_TRUE(f.has("secret = second-pw"));

    EXPECT_EQ(probe({"erase", "alice", ",", "lookup", "alice", ",", "erase", "alice"}, env_),
              (std::vector<std::string>{"erased", "not found", "not found"}));
    EXPECT_EQ(search().items, 0);
}

TEST_F(KeyringTest, AccountsAreKeptApartAndTextComesBackWhole) {
    const std::string unicode = "p\xC3\xA4ssw\xC3\xB6rd \xE5\xAF\x86\xE7\xA0\x81 with spaces";
    EXPECT_EQ(probe({"store", "alice", "", "alice-pw", ",", "store", "bob", "gw", unicode, ",",
                     "erase", "alice", ",", "lookup", "alice", ",", "lookup", "bob"},
                    env_),
              (std::vector<std::string>{"stored", "stored", "erased", "not found",
                                        "found password=" + unicode}));
    Found f = search();
    EXPECT_EQ(f.items, 1);
    EXPECT_TRUE(f.has("attribute.account = bob"));
    // No gateway: the label names the account alone.
    EXPECT_EQ(probe({"store", "carol", "", "c", ",", "lookup", "carol"}, env_),
              (std::vector<std::string>{"stored", "found password=c"}));
    EXPECT_TRUE(search().has("label = Tavex portal password for carol"));
}

TEST_F(KeyringTest, InputTheServiceCannotCarryIsRefusedAndNothingIsStored) {
    struct Case {
        const char* what;
        std::string account, gateway, password, expected;
    };
    const std::vector<Case> cases{
        {"no account", "", "gw", "pw", "failed: no account name"},
        {"empty password", "alice", "gw", "", "failed: empty password"},
        {"password not UTF-8", "alice", "gw", "pw\xFF\xFE",
         "failed: the account, gateway or password is not UTF-8 text"},
        {"account not UTF-8", "al\xC3", "gw", "pw",
         "failed: the account, gateway or password is not UTF-8 text"},
        {"gateway not UTF-8", "alice", "gw\x80", "pw",
         "failed: the account, gateway or password is not UTF-8 text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(probe({"store", c.account, c.gateway, c.password}, env_),
                  std::vector<std::string>{c.expected});
    }
    EXPECT_EQ(search().items, 0);
    EXPECT_EQ(probe({"lookup", "", ",", "erase", ""}, env_),
              (std::vector<std::string>{"not found", "not found"}));
}

TEST_F(KeyringTest, LockedKeyringSaysLockedInsteadOfNotFound) {
    ASSERT_EQ(probe({"store", "alice", "gw", "pw"}, env_), std::vector<std::string>{"stored"});
    lockKeyring();
    // No prompter can run on this bus, so the unlock prompt fails at once, as when the user
    // dismisses it on a desktop.
    const std::vector<std::string> got = probe(
        {"lookup", "alice", ",", "store", "alice", "gw", "new", ",", "lookup", "nobody"}, env_);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "locked");
    EXPECT_TRUE(startsWith(got[1], "locked")) << got[1];
    // An account with no item stays "not found" in a locked keyring.
    EXPECT_EQ(got[2], "not found");
}

TEST_F(KeyringTest, StoppedServiceGivesNoAnswerWithinTheBoundAndWorksOnceBack) {
    ASSERT_EQ(probe({"store", "alice", "gw", "pw"}, env_), std::vector<std::string>{"stored"});
    keyring_.daemon().signal(SIGSTOP);
    // The second call finds the first still unwinding or runs and is cancelled in turn; either
    // way both end, and so does the process (its destructor joins the worker).
    const std::vector<std::string> got =
        probe({"--timeout-ms", "300", "store", "alice", "gw", "new", ",", "lookup", "alice"}, env_);
    keyring_.daemon().signal(SIGCONT);
    ASSERT_EQ(got.size(), 2u);
    for (const std::string& line : got) EXPECT_TRUE(startsWith(line, "no answer: ")) << line;
    EXPECT_EQ(got[0], "no answer: the keyring did not answer within 300 ms");
    // The cancelled write did not happen; the service answers again.
    EXPECT_EQ(probe({"lookup", "alice"}, env_), std::vector<std::string>{"found password=pw"});
}

// The keyring's daemon restarted under a long-running program (a desktop session that ended and
// began again while a user unit kept running): the program reaches the new one instead of
// holding on to a session with the one that went.
TEST_F(KeyringTest, AProgramThatOutlivesTheServiceReachesItsSuccessor) {
    const std::string cue = dir_.path() + "/restarted";
    testutil::ChildProcess program;
    ASSERT_TRUE(program.start({KEYRING_PROBE_PATH, "store", "alice", "gw", "pw", ",", "wait", cue,
                               ",", "lookup", "alice", ",", "store", "bob", "gw", "pw2", ",",
                               "lookup", "bob"},
                              env_));
    ASSERT_TRUE(program.readUntil(
        [](const std::string& out) { return out.find("stored\n") != std::string::npos; }, 30s))
        << program.output();
    keyring_.daemon().stop();
    ASSERT_TRUE(keyring_.daemon().start({testutil::findProgram("gnome-keyring-daemon"),
                                         "--foreground", "--components=secrets", "--unlock"},
                                        env_, "test-keyring-password", false));
    ASSERT_TRUE(keyring_.bus().waitForName("org.freedesktop.secrets"));
    std::ofstream(cue) << "";
    int status = -1;
    const std::vector<std::string> got = lines(program.finish(30s, &status));
    EXPECT_EQ(status, 0);
    // The item stored before is on disk and the new daemon has it; the program's very first
    // call after the restart already reaches it.
    EXPECT_EQ(got, (std::vector<std::string>{"stored", "found password=pw", "stored",
                                             "found password=pw2"}))
        << program.output();
}

// Where there is no Secret Service to talk to, every operation says so (or, on a bus that never
// answers, says that it got no answer) within its bound.
TEST(KeyringWithoutService, EveryOperationSaysWhyWithinItsBound) {
    if (!haveLibsecret())
        TAVEX_SKIP_WITHOUT("libsecret-1-0 is not installed (scripts/install-deps installs it)");
    testutil::TempDir dir;
    ASSERT_TRUE(dir.ok());
    testutil::PrivateBus bareBus;  // a bus with nothing on it
    std::string error;
    ASSERT_TRUE(bareBus.start(dir.path(), error)) << error;

    testutil::SilentSocket silent(dir.path() + "/silent");
    ASSERT_TRUE(silent.ok());

    struct Case {
        const char* what;
        EnvChanges env;
        std::vector<std::string> options;
        std::string expected;  // what every line begins with
    };
    const std::vector<Case> cases{
        {"bus address names no socket",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/nothing"}},
         {},
         "no service: no session bus: "},
        {"no bus address and no display (an ssh session)",
         {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"XDG_RUNTIME_DIR", dir.path()},
          {"DISPLAY", std::nullopt}},
         {},
         "no service: no session bus: "},
        {"a bus without a Secret Service",
         {{"DBUS_SESSION_BUS_ADDRESS", bareBus.address()}},
         {},
         "no service: "},
        {"no libsecret",
         {{"DBUS_SESSION_BUS_ADDRESS", bareBus.address()}},
         {"--library", "libsecret-absent.so.0"},
         "no service: libsecret is not available (libsecret-absent.so.0"},
        {"a bus that never answers",
         {{"DBUS_SESSION_BUS_ADDRESS", silent.address()}},
         {"--timeout-ms", "300"},
         "no answer: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.options;
        for (const char* op : {"available", ",", "store", "alice", "gw", "pw", ",", "lookup",
                               "alice", ",", "erase", "alice"})
            args.push_back(op);
        const std::vector<std::string> got = probe(args, c.env);
        ASSERT_EQ(got.size(), 4u);
        for (const std::string& line : got) EXPECT_TRUE(startsWith(line, c.expected)) << line;
    }
}
