// The command line end to end: in-process against the portal simulator, with a real settings file
// in a temporary data folder and a fake network state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "CliOutput.h"
#include "ClientSettings.h"
#include "CoreDumpProbe.h"
#include "EngineResult.h"
#include "GatewayCertificates.h"
#include "Localization.h"
#include "NetworkStateSource.h"
#include "PortalSim.h"
#include "Reachability.h"
#include "SettingFileController.h"
#include "TavexAuth.h"
#include "TavexCli.h"
#include "TestSupport.h"
#include "UpdateManager.h"

using namespace std::chrono_literals;
using tavex::GatewayCertificates;
using tavexsim::LoginAnswer;
using tavexsim::Service;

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
            s.defaultRouteInterface = QStringLiteral("eth0");
        }
        return s;
    }
    std::optional<QString> ssid(const QString&) const override { return std::nullopt; }

  private:
    bool wired_;
};

struct Output {
    int exit = -1;
    QString out;
    QString err;
    QJsonObject json() const { return QJsonDocument::fromJson(out.toUtf8()).object(); }
};

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        tavexsim::SimConfig c;
        c.accounts = {{"alice", "secret", LoginAnswer{}}};
        sim = std::make_unique<tavexsim::PortalSim>(c);
        std::string error;
        ASSERT_TRUE(sim->start(error)) << error;
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override { TavexAuth::waitForUpdateReports(10000); }

    QStringList simOptions() const {
        auto p = sim->ports();
        return {"--probe",    QString("127.0.0.1:%1").arg(p.probe),
                "--tls-port", QString::number(tlsPort ? tlsPort : p.gatewayTls),
                "--ntp-port", QString::number(p.sntp),
                "--update",   QString("127.0.0.1:%1").arg(p.update)};
    }

    Output run(QStringList args, const QString& input = {}, bool wired = true,
               const std::atomic<bool>* stop = nullptr,
               const std::function<void(tavex::TavexCli::Environment&)>& adjust = nullptr) {
        Output o;
        QString in = input;
        QTextStream out(&o.out), err(&o.err), inStream(&in);
        tavex::Reachability reach(std::make_shared<FakeNetwork>(wired));
        tavex::TavexCli::Environment env;
        env.dataDir = dataDir();
        env.out = &out;
        env.err = &err;
        env.in = &inStream;
        env.reachability = &reach;
        env.stopRequested = stop;
        env.watchNetworkChanges = false;
        if (adjust) adjust(env);
        o.exit = tavex::TavexCli(env).run(args + simOptions());
        return o;
    }
    QString dataDir() const { return dir.path() + "/tavex"; }
    Output login(const QString& password = "secret", QStringList extra = {}) {
        return run(QStringList{"login", "--account", "alice", "--password-stdin"} + extra,
                   password + "\n");
    }
    std::optional<QString> setting(const char* key) {
        return tavex::SettingFileController(dataDir()).readParamInSettingFile(key);
    }
    std::optional<QString> storedPassword() {
        return tavex::ClientSettings::decode(setting("TavexPass"));
    }

    std::unique_ptr<tavexsim::PortalSim> sim;
    QTemporaryDir dir;
    unsigned short tlsPort = 0;  // the simulator's unless set
};

// The fingerprint the certificates file holds for a TLS endpoint, read as any reader would.
QString fingerprintIn(const QString& file, const QString& endpoint) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll())
        .object()["endpoints"]
        .toObject()[endpoint]
        .toString();
}

TEST_F(Cli, LoginStatusLogout) {
    Output in = login();
    ASSERT_EQ(in.exit, 0) << in.err.toStdString();
    QString gateway = QString::fromStdString(sim->gatewayAddress());
    EXPECT_TRUE(in.out.contains(gateway)) << in.out.toStdString();
    EXPECT_TRUE(in.out.contains(tavex::L("Used time:")));
    // Gateway and account are stored coded, never in clear; with "remember" off the password is
    // not stored at all.
    for (const char* key : {"TavexUrl", "TavexUsername"}) {
        ASSERT_TRUE(setting(key).has_value()) << key;
        EXPECT_FALSE(setting(key)->contains("alice"));
    }
    EXPECT_FALSE(storedPassword().has_value());
    ASSERT_TRUE(sim->waitForRecords(Service::Update, 1, 5s));  // the report was not lost

    Output status = run({"status"});
    EXPECT_EQ(status.exit, 0);
    EXPECT_TRUE(status.out.contains(tavex::L("MByte")));

    Output logout = run({"logout"});
    EXPECT_EQ(logout.exit, 0) << logout.err.toStdString();
    EXPECT_EQ(setting("TavexUrl").value_or(QString()), QString());  // stored empty
    EXPECT_FALSE(sim->session("alice").has_value());
    EXPECT_EQ(run({"status"}).exit, 1);
}

TEST_F(Cli, JsonShapes) {
    Output bad = run({"--json", "login", "--account", "alice", "--password-stdin"}, "wrong\n");
    EXPECT_EQ(bad.exit, 1);
    QJsonObject j = bad.json();
    EXPECT_EQ(j["result"].toInt(), -108);
    EXPECT_EQ(j["message"].toString(), tavex::L("TvClient_InvalidAccountOrPwd"));
    EXPECT_TRUE(j["gateway"].isString());
    EXPECT_EQ(bad.out.count('\n'), 1);

    Output good = login("secret", {"--json"});
    j = good.json();
    EXPECT_EQ(good.exit, 0);
    EXPECT_EQ(j["result"].toInt(), 0);
    EXPECT_TRUE(j["message"].isNull());
    EXPECT_EQ(j["gateway"].toString().toStdString(), sim->gatewayAddress());
    EXPECT_TRUE(j["stored"].toBool());
    EXPECT_FALSE(j["alreadyOnline"].toBool());
    EXPECT_TRUE(j["minutes"].isDouble() && j["mib"].isDouble()) << good.out.toStdString();

    j = run({"--json", "status"}).json();
    EXPECT_EQ(j.keys(), (QStringList{"figuresKnown", "flow", "gateway", "mib", "minutes", "online",
                                     "state", "time"}));
    EXPECT_TRUE(j["online"].toBool());
    EXPECT_TRUE(j["figuresKnown"].toBool());
    EXPECT_EQ(j["state"].toString(), "online");
    EXPECT_EQ(j["flow"].toString().count('.'), 1);
    EXPECT_TRUE(j["mib"].isDouble());

    j = run({"--json", "logout"}).json();
    EXPECT_EQ(j.keys(), (QStringList{"gateway", "message", "result"}));
    EXPECT_EQ(j["result"].toInt(), 0);
    EXPECT_FALSE(j["message"].toString().isEmpty());

    // Usage errors and the version answer in JSON too, one object each.
    Output usage = run({"--json", "status", "extra"});
    EXPECT_EQ(usage.exit, 2);
    EXPECT_TRUE(usage.json()["error"].isString()) << usage.out.toStdString();
    EXPECT_TRUE(usage.err.isEmpty());
    Output version = run({"--json", "--version"});
    EXPECT_EQ(version.json()["version"].toString(), QString(TavexAuth::kClientVersion));
}

// A figure that is not a whole number in range (here traffic beyond 32 bits) leaves the login
// online with that figure unknown: never shown as a number. The engine's table has the others.
TEST_F(Cli, OddFiguresAreShownAsUnknown) {
    ASSERT_EQ(login().exit, 0);
    sim->setOnline("alice", 0, uint64_t(1) << 33);
    Output text = run({"status"});
    EXPECT_EQ(text.exit, 0);
    EXPECT_TRUE(text.out.contains(tavex::L("Used time:") + " 0 " + tavex::L("Min")))
        << text.out.toStdString();
    EXPECT_TRUE(text.out.contains(tavex::L("Used flux:") + " unknown")) << text.out.toStdString();

    QJsonObject j = run({"--json", "status"}).json();
    EXPECT_TRUE(j["online"].toBool());
    EXPECT_FALSE(j["figuresKnown"].toBool(true));
    EXPECT_EQ(j["minutes"].toDouble(-1), 0);
    EXPECT_TRUE(j["mib"].isNull());
    EXPECT_EQ(j["flow"].toString(), "");
}

// Only what the gateway accepted is stored: an account found online was not asked about, so a
// wrong password typed then must not replace the good one.
TEST_F(Cli, AlreadyOnlineKeepsWhatIsStored) {
    ASSERT_EQ(run({"set", "remember", "on"}).exit, 0);
    ASSERT_EQ(login().exit, 0);
    Output again = login("a-typo");
    EXPECT_EQ(again.exit, 0) << again.err.toStdString();
    EXPECT_TRUE(
        again.out.contains("Already online at " + QString::fromStdString(sim->gatewayAddress())))
        << again.out.toStdString();
    EXPECT_EQ(storedPassword(), QString("secret"));
    EXPECT_EQ(sim->records(Service::GatewayTls).size(), 1u);  // no second login request
    EXPECT_FALSE(login("a-typo", {"--json"}).json()["stored"].toBool());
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
    EXPECT_EQ(again.exit, 0) << again.err.toStdString();
    EXPECT_EQ(sim->records(Service::GatewayTls).size(), 3u);

    // Turning remember off erases the password and the switches that need it.
    ASSERT_EQ(run({"set", "reconnect", "on"}).exit, 0);
    QJsonObject j = run({"--json", "set", "remember", "off"}).json();
    EXPECT_FALSE(j["reconnect"].toBool());
    EXPECT_FALSE(storedPassword().has_value());
    EXPECT_FALSE(run({"--json", "show"}).json()["passwordStored"].toBool());
    // Reconnecting needs the password: turning it on turns remember on.
    EXPECT_TRUE(run({"--json", "set", "reconnect", "on"}).json()["remember"].toBool());
}

TEST_F(Cli, ChecksBeforeAnyRequest) {
    const QString longName(300, QChar('a'));
    const struct {
        QStringList args;
        QString input;
        bool wired;
        QString expected;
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
            << c.expected.toStdString() << ": " << o.err.toStdString();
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
    const struct {
        const char* name;
        const char* value;
        bool remember, signIn, reconnect;
    } steps[] = {
        {"sign-in", "on", true, true, false},   {"remember", "off", false, false, false},
        {"remember", "on", true, false, false}, {"reconnect", "on", true, false, true},
        {"sign-in", "on", true, true, true},    {"sign-in", "off", true, false, true},
    };
    for (const auto& s : steps) {
        Output o = run({"--json", "set", s.name, s.value});
        ASSERT_EQ(o.exit, 0);
        QJsonObject j = o.json();
        EXPECT_EQ(j["remember"].toBool(), s.remember) << s.name << " " << s.value;
        EXPECT_EQ(j["signIn"].toBool(), s.signIn) << s.name << " " << s.value;
        EXPECT_EQ(j["reconnect"].toBool(), s.reconnect) << s.name << " " << s.value;
    }
    EXPECT_EQ(setting("TavexSignIn"), "NO");
    EXPECT_EQ(setting("TavexRememberPass"), "YES");
    EXPECT_EQ(setting("TavexReconnect"), "YES");
}

TEST_F(Cli, UsageErrors) {
    const QStringList cases[] = {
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
    for (const QStringList& args : cases) {
        Output o = run(args);
        EXPECT_EQ(o.exit, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(o.out.isEmpty()) << args.join(' ').toStdString();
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
    ASSERT_TRUE(QDir().mkpath(dataDir() + "/TavexConfig"));  // a directory in the file's place
    Output set = run({"set", "remember", "on"});
    EXPECT_EQ(set.exit, 1);
    EXPECT_TRUE(set.err.contains(dataDir() + "/TavexConfig")) << set.err.toStdString();
    EXPECT_FALSE(set.out.contains(tavex::L("Remember my password")));

    const QString gateway = QString::fromStdString(sim->gatewayAddress());
    Output in = login();
    EXPECT_EQ(in.exit, 1);
    EXPECT_TRUE(in.out.contains(gateway));
    EXPECT_TRUE(in.err.contains("tavex logout --gateway " + gateway)) << in.err.toStdString();
    Output out = run({"logout", "--gateway", gateway});
    EXPECT_EQ(out.exit, 0) << out.err.toStdString();
    EXPECT_FALSE(sim->session("alice").has_value());

    Output again = login("secret", {"--json"});
    QJsonObject j = again.json();
    EXPECT_EQ(again.exit, 1);
    EXPECT_FALSE(j["stored"].toBool()) << again.out.toStdString();
    EXPECT_TRUE(j["error"].toString().contains("TavexConfig")) << again.out.toStdString();
}

// The settings file a link to a file elsewhere (in real life: one that is not the user's):
// neither showing nor setting follows it, and both say why.
TEST_F(Cli, ASettingsFileThatIsALinkIsNeitherReadNorWritten) {
    ASSERT_TRUE(QDir().mkpath(dataDir()));
    const QString elsewhere = dir.path() + "/elsewhere";
    {
        QFile f(elsewhere);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("TavexSignIn:=YES;\n");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(elsewhere).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link(elsewhere, dataDir() + "/TavexConfig"));

    Output show = run({"show"});
    EXPECT_EQ(show.exit, 0);
    EXPECT_TRUE(show.err.contains(dataDir() + "/TavexConfig") && show.err.contains("symbolic link"))
        << show.err.toStdString();
    EXPECT_TRUE(show.out.contains(tavex::L("Sign in Automatically") + ": " + "off"))
        << show.out.toStdString();
    Output set = run({"set", "reconnect", "on"});
    EXPECT_EQ(set.exit, 1);
    EXPECT_TRUE(set.err.contains("symbolic link")) << set.err.toStdString();

    QFile f(elsewhere);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "TavexSignIn:=YES;\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(elsewhere).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(QFileInfo(dataDir() + "/TavexConfig").isSymLink());
}

TEST_F(Cli, UnreadableSettingsAreSetAsideAndSaidOnce) {
    ASSERT_TRUE(QDir().mkpath(dataDir()));
    QFile f(dataDir() + "/TavexConfig");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("TavexSignIn:=YES;\n\xff\xfe\x00\x01", 22));
    f.close();
    Output first = run({"show"});
    EXPECT_EQ(first.exit, 0);
    EXPECT_TRUE(first.err.contains("TavexConfig.unreadable")) << first.err.toStdString();
    EXPECT_TRUE(QFile::exists(dataDir() + "/TavexConfig.unreadable"));
    Output second = run({"show"});
    EXPECT_FALSE(second.err.contains("unreadable")) << second.err.toStdString();
    EXPECT_TRUE(second.out.contains(dataDir() + "/TavexConfig"));
}

TEST_F(Cli, FailuresNameTheirCauseWithVerbose) {
    unsigned short closed = 0;
    int fd = testutil::listenLoopback(closed);
    ASSERT_GE(fd, 0);
    ::close(fd);  // nothing listens there now
    // The gateway was found, but its login port refused: the detail says so.
    tlsPort = closed;
    QJsonObject j =
        run({"--json", "login", "--account", "alice", "--password-stdin"}, "secret\n").json();
    EXPECT_EQ(j["result"].toInt(), -103);
    EXPECT_TRUE(j["detail"].toString().contains(QString(":%1").arg(closed)))
        << j["detail"].toString().toStdString();
    Output text = run({"-v", "login", "--account", "alice", "--password-stdin"}, "secret\n");
    EXPECT_TRUE(text.err.contains(QString(":%1").arg(closed))) << text.err.toStdString();
    tlsPort = 0;

    // Not logged in at a gateway that answers, against a gateway that does not.
    const QString gateway = QString::fromStdString(sim->gatewayAddress());
    j = run({"--json", "status", "--gateway", gateway}).json();
    EXPECT_EQ(j["state"].toString(), "not-logged-in");
    j = run({"--json", "status", "--gateway", QString("127.0.0.1:%1").arg(closed)}).json();
    EXPECT_EQ(j["state"].toString(), "no-answer");
    EXPECT_TRUE(j["minutes"].isNull());
}

TEST_F(Cli, ProgressOnATerminalOnly) {
    auto terminal = [](tavex::TavexCli::Environment& env) { env.errorIsTerminal = true; };
    Output shown = run({"login", "--account", "alice", "--password-stdin"}, "secret\n", true,
                       nullptr, terminal);
    EXPECT_TRUE(shown.err.contains("Finding the gateway")) << shown.err.toStdString();
    Output quiet = run({"--json", "logout"}, {}, true, nullptr, terminal);
    EXPECT_TRUE(quiet.err.isEmpty()) << quiet.err.toStdString();
    EXPECT_FALSE(login().err.contains("Logging in"));  // not a terminal
}

TEST_F(Cli, InterruptAtThePasswordPromptEndsAt130) {
    std::atomic<bool> stop{false};
    Output o = run({"login", "--account", "alice"}, {}, true, &stop,
                   [&](tavex::TavexCli::Environment& env) {
                       env.inputIsTerminal = true;
                       env.readSecret = [&](const QString&) {
                           stop = true;  // Ctrl-C while typing
                           return QString();
                       };
                   });
    EXPECT_EQ(o.exit, 130);
    EXPECT_TRUE(sim->records().empty());
    EXPECT_FALSE(QFile::exists(dataDir() + "/TavexConfig"));
}

// The real program, interrupted while the login waits for a silent time service: it ends with
// 130 before the login is made, and writes nothing.
TEST_F(Cli, InterruptDuringALoginEndsAt130) {
    sim->updateScenario([](tavexsim::Scenario& s) { s.sntp = tavexsim::SntpMode::Silent; });
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("XDG_DATA_HOME", dir.path());
    p.setProcessEnvironment(e);
    p.start(TAVEX_CLI_PATH,
            QStringList{"login", "--account", "alice", "--password-stdin", "--skip-network-check"} +
                simOptions());
    ASSERT_TRUE(p.waitForStarted(5000));
    p.write("secret\n");
    ASSERT_TRUE(p.waitForBytesWritten(5000));
    p.closeWriteChannel();
    ASSERT_TRUE(sim->waitForRecords(Service::Sntp, 1, 10s))
        << p.readAllStandardError().toStdString() << p.readAllStandardOutput().toStdString();
    ::kill(pid_t(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(2500));  // far less than the time service's 3 s
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 130);
    // The TLS leg may have begun beside the time query, but no login was made.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(sim->session("alice").has_value());
    EXPECT_FALSE(QFile::exists(dir.path() + "/tavex/TavexConfig"));
}

// The real program, crashed while its login waits in the TLS handshake with the password read:
// it leaves no core dump that would hold copies of the password.
TEST_F(Cli, ACrashDuringALoginLeavesNoCoreDump) {
    if (const QString why = testutil::coreDumpsUnobservable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    sim->updateScenario(
        [](tavexsim::Scenario& s) { s.tlsHostile = tavexsim::HostileMode::Silent; });
    QTemporaryDir cwd;
    ASSERT_TRUE(cwd.isValid());
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("XDG_DATA_HOME", dir.path());
    const QByteArray canary = "Canary-Password-4711";
    const auto r = testutil::crashAndCollect(
        TAVEX_CLI_PATH,
        QStringList{"login", "--account", "alice", "--password-stdin", "--skip-network-check"} +
            simOptions(),
        e, cwd.path(), canary + "\n",
        [&] { EXPECT_TRUE(sim->waitForRecords(Service::GatewayTls, 1, 10s)); });
    EXPECT_TRUE(r.crashed);
    EXPECT_TRUE(r.files.isEmpty()) << r.files.join(", ").toStdString()
                                   << (r.core.contains(canary) ? ", holding the password" : "");
}

TEST_F(Cli, WatchLogsInAgainAndBacksOffWhileRefused) {
    ASSERT_EQ(run({"set", "remember", "on"}).exit, 0);
    ASSERT_EQ(run({"set", "reconnect", "on"}).exit, 0);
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
    std::string log = watch.err.toStdString();
    EXPECT_NE(log.find("Trying again in 1 s"), std::string::npos) << log;
    EXPECT_NE(log.find("Trying again in 2 s"), std::string::npos) << log;
    EXPECT_NE(log.find(tavex::L("TvClient_AccountBreakOff").toStdString()), std::string::npos)
        << log;
}

// A deliberate logout is not undone by a running watch; the next login ends the pause.
TEST_F(Cli, LogoutPausesWatchUntilTheNextLogin) {
    ASSERT_EQ(run({"set", "reconnect", "on"}).exit, 0);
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
    QStringList events;
    for (const QString& line : watch.out.split('\n', Qt::SkipEmptyParts)) {
        QJsonObject j = QJsonDocument::fromJson(line.toUtf8()).object();
        ASSERT_TRUE(j.contains("event")) << line.toStdString();
        events << j["event"].toString();
    }
    EXPECT_TRUE(events.contains("paused")) << watch.out.toStdString();
    EXPECT_TRUE(events.contains("resumed")) << events.join(' ').toStdString();
    EXPECT_FALSE(events.contains("logging-in")) << events.join(' ').toStdString();
}

// Characters that must never reach a terminal raw from text output: every control but the line
// ends the program writes itself, and the characters that turn a line around or break it.
QString rawControls(const QString& text) {
    QString found;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\n') continue;
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || (u >= 0x202a && u <= 0x202e) ||
            (u >= 0x2066 && u <= 0x2069) || u == 0x2028 || u == 0x2029)
            found += QStringLiteral("U+%1 ").arg(uint(u), 4, 16, QLatin1Char('0'));
    }
    return found;
}

bool startsALine(const QString& text, const QString& head) {
    for (const QString& line : text.split('\n'))
        if (line.startsWith(head)) return true;
    return false;
}

// Trust on first use: the first login remembers the gateway's certificate, a renewed one is
// warned of and remembered, strict mode refuses it before anything is sent.
TEST_F(Cli, CertificateTrustOnFirstUse) {
    const QString endpoint = QString("127.0.0.1:%1").arg(sim->ports().gatewayTls);
    const QString file = dataDir() + "/TavexCertificates";
    std::string error;
    auto renew = [&] {
        ASSERT_TRUE(sim->renewIdentity(error)) << error;
        sim->endAllSessions();
    };
    auto remembered = [&] { return GatewayCertificates::display(fingerprintIn(file, endpoint)); };
    auto loginRequests = [&] {
        size_t n = 0;
        for (const auto& r : sim->records(Service::GatewayTls)) n += r.method == "POST";
        return n;
    };

    Output first = login();
    ASSERT_EQ(first.exit, 0) << first.err.toStdString();
    EXPECT_FALSE(first.err.contains("certificate")) << first.err.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const QString a = remembered();
    EXPECT_EQ(a.size(), 95);
    Output show = run({"show"});
    EXPECT_TRUE(show.out.contains(a)) << show.out.toStdString();
    EXPECT_TRUE(show.out.contains(file));
    EXPECT_TRUE(show.out.contains("Strict certificate check: on")) << "strict by default";
    EXPECT_EQ(run({"--json", "show"}).json()["strictCertificate"], true);

    // By default another certificate is refused, named, and gets no byte of the form: the
    // gateway's side of that connection ends with nothing read.
    renew();
    const size_t sent = loginRequests();
    Output refusedJson = login("secret", {"--json"});
    EXPECT_EQ(refusedJson.exit, 1);
    QJsonObject j = refusedJson.json();
    EXPECT_EQ(j["result"], engine_result::kCertificateRefused);
    EXPECT_EQ(j["certificate_changed"], true);
    EXPECT_EQ(GatewayCertificates::display(j["previous_certificate_sha256"].toString()), a);
    const QString b0 = GatewayCertificates::display(j["certificate_sha256"].toString());
    ASSERT_TRUE(sim->waitForRecords(Service::GatewayTls, 2, 5s));
    EXPECT_EQ(sim->records(Service::GatewayTls).back().raw, "");
    Output refused = login();
    EXPECT_EQ(refused.exit, 1);
    for (const QString& part : {endpoint, a, b0, QString("forget-certificate --gateway 127.0.0.1")})
        EXPECT_TRUE(refused.err.contains(part)) << refused.err.toStdString();
    EXPECT_EQ(loginRequests(), sent);
    EXPECT_FALSE(sim->session("alice").has_value());
    EXPECT_EQ(remembered(), a);

    // Turned off: warn and go; the new one is remembered.
    ASSERT_EQ(run({"set", "strict-certificate", "off"}).exit, 0);
    EXPECT_TRUE(run({"show"}).out.contains("Strict certificate check: off"));
    Output second = login();
    ASSERT_EQ(second.exit, 0) << second.err.toStdString();
    const QString b = remembered();
    EXPECT_EQ(b, b0);
    EXPECT_TRUE(second.err.contains(
        QString("The certificate of the gateway %1 changed: was %2, now %3.").arg(endpoint, a, b)))
        << second.err.toStdString();

    renew();
    Output third = login("secret", {"--json"});
    ASSERT_EQ(third.exit, 0) << third.err.toStdString();
    const QString c = remembered();
    j = third.json();
    EXPECT_EQ(j["certificate_changed"], true);
    EXPECT_EQ(GatewayCertificates::display(j["previous_certificate_sha256"].toString()), b);
    EXPECT_EQ(GatewayCertificates::display(j["certificate_sha256"].toString()), c);
    EXPECT_TRUE(third.err.contains("changed: was " + b + ", now " + c)) << third.err.toStdString();

    // ... also when the gateway then refuses the login (an impostor that takes the password and
    // answers no).
    renew();
    Output wrong = login("not-it");
    EXPECT_EQ(wrong.exit, 1);
    const QString w = remembered();
    EXPECT_NE(w, c);
    EXPECT_TRUE(wrong.err.contains("changed: was " + c + ", now " + w)) << wrong.err.toStdString();

    // Strict again: accepting a renewed certificate is forgetting, then logging in.
    ASSERT_EQ(run({"set", "strict-certificate", "on"}).exit, 0);
    renew();
    EXPECT_EQ(login().exit, 1);
    Output forget = run({"forget-certificate", "--gateway", endpoint});
    EXPECT_EQ(forget.exit, 0) << forget.err.toStdString();
    EXPECT_TRUE(forget.out.contains(endpoint));
    Output accepted = login();
    ASSERT_EQ(accepted.exit, 0) << accepted.err.toStdString();
    EXPECT_FALSE(accepted.err.contains("certificate")) << accepted.err.toStdString();
    const QString d = remembered();
    EXPECT_NE(d, w);

    // A corrupt file is set aside, said once, and the next login begins anew.
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{\"gateways\": {}, \"endpoints\": {\"" + endpoint.toUtf8() + "\": \"nonsense\"}}");
    }
    sim->endAllSessions();
    Output afterCorrupt = login();
    EXPECT_EQ(afterCorrupt.exit, 0) << afterCorrupt.err.toStdString();
    EXPECT_EQ(afterCorrupt.err.count("TavexCertificates.unreadable"), 1)
        << afterCorrupt.err.toStdString();
    EXPECT_TRUE(QFile::exists(file + ".unreadable"));
    EXPECT_EQ(remembered(), d);
    EXPECT_FALSE(run({"show"}).err.contains("unreadable"));
}

TEST_F(Cli, WatchSaysWhenTheCertificateChanged) {
    ASSERT_EQ(run({"set", "reconnect", "on"}).exit, 0);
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
    for (const QString& line : watch.out.split('\n', Qt::SkipEmptyParts)) {
        const QJsonObject e = QJsonDocument::fromJson(line.toUtf8()).object();
        if (e["event"] != "certificate-changed") continue;
        told = true;
        EXPECT_EQ(e["certificate_changed"], true);
        EXPECT_TRUE(e["message"].toString().startsWith("The certificate of the gateway"));
        EXPECT_EQ(e["certificate_sha256"].toString(),
                  fingerprintIn(dataDir() + "/TavexCertificates",
                                QString("127.0.0.1:%1").arg(sim->ports().gatewayTls)));
    }
    EXPECT_TRUE(told) << watch.out.toStdString();
}

TEST(CliOutput, NoControlReachesTheTerminalAndJsonKeepsTheText) {
    const QString hostile[] = {
        QStringLiteral("\x1b[2J\x1b]8;;http://x.invalid/\x07"
                       "click\x1b]8;;\x07"),
        QStringLiteral("Denied\r\nFORGED line\b\t\x7f"),
        QString::fromUtf8("\xc2\x9b"
                          "31m C1 \xc2\x9d"
                          "0;title\xc2\x9c"),
        QString::fromUtf8("abc\xe2\x80\xae"
                          "gpj.exe \xe2\x81\xa6"
                          "x\xe2\x81\xa9 \xe2\x80\xa8"
                          "FORGED"),
        QStringLiteral("\\x1b is already escaped text"),
    };
    for (const QString& text : hostile) {
        SCOPED_TRACE(text.toStdString());
        const QString plain = tavex::CliOutput::plain(text);
        EXPECT_TRUE(rawControls(plain).isEmpty()) << rawControls(plain).toStdString();
        EXPECT_FALSE(plain.contains('\n'));
        EXPECT_EQ(tavex::CliOutput::plain(plain), plain);

        QString outText, errText;
        QTextStream out(&outText), err(&errText);
        tavex::CliOutput text_(out, err, false, true, true);
        text_.result(text);
        text_.message(text);
        text_.detail(text);
        text_.event("login-failed", text, {{"detail", text}});
        EXPECT_TRUE(rawControls(outText + errText).isEmpty());
        EXPECT_FALSE(startsALine(outText + errText, "FORGED"));

        QString jsonText;
        QTextStream jsonOut(&jsonText);
        tavex::CliOutput json(jsonOut, err, true, true, true);
        json.object({{"message", text}});
        EXPECT_TRUE(rawControls(jsonText).isEmpty()) << jsonText.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(jsonText.toUtf8()).object()["message"].toString(), text);
    }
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
        EXPECT_TRUE(rawControls(text.out + text.err).isEmpty())
            << rawControls(text.out + text.err).toStdString();
        EXPECT_FALSE(startsALine(text.out + text.err, "FORGED")) << text.err.toStdString();

        Output json = login("secret", {"--json"});
        EXPECT_TRUE(rawControls(json.out).isEmpty()) << json.out.toStdString();
        const QString message = json.json()["message"].toString();
        for (const std::string& peer : c.peerTexts)
            EXPECT_TRUE(message.contains(QString::fromStdString(peer))) << json.out.toStdString();
    }
}

// The keep-alive's log lines carry the refusal too.
TEST_F(Cli, WatchLogsHostileRefusalsPlain) {
    ASSERT_EQ(run({"set", "reconnect", "on"}).exit, 0);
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
    EXPECT_TRUE(watch.err.contains("\\x1b[2J\\x07\\x0d\\x0aFORGED")) << watch.err.toStdString();
    EXPECT_TRUE(rawControls(watch.out + watch.err).isEmpty());
    EXPECT_FALSE(startsALine(watch.err, "FORGED"));
}

// ---- the version check ----------------------------------------------------------------------

class CliVersionCheck : public Cli {
  protected:
    void SetUp() override {
        Cli::SetUp();
        sim->updateScenario([](tavexsim::Scenario& s) {
            s.push.accountId = tavex::UpdateManager::serviceAccountId().toStdString();
            s.push.version = "1.0.5";
            s.push.packageUrl = "http://127.0.0.1/tavex-1.0.5.tar.gz";
            s.push.description = "Reconnects by itself.";
        });
    }
    QStringList pushUrl() const {
        return {"--push-url", QString("http://127.0.0.1:%1/").arg(sim->ports().push)};
    }
    QString lastLine(const QString& text) const {
        const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
        return lines.isEmpty() ? QString() : lines.last();
    }
};

TEST_F(CliVersionCheck, ALoginEndsWithOneLineForAnOfferedVersion) {
    Output in = login("secret", pushUrl());
    ASSERT_EQ(in.exit, 0) << in.err.toStdString();
    EXPECT_EQ(lastLine(in.out), "tavex 1.0.5 is available: http://127.0.0.1/tavex-1.0.5.tar.gz");
    EXPECT_EQ(in.out.count("is available"), 1);
    const auto records = sim->records(Service::Push);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) EXPECT_EQ(r.verdict, "ok") << r.raw;
    EXPECT_EQ(records[1].field("appver"), tavex::UpdateManager::appVersion().toStdString());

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
        run(QStringList{"--json", "login", "--account", "alice", "--password-stdin"} + pushUrl(),
            "secret\n");
    ASSERT_EQ(in.exit, 0) << in.err.toStdString();
    const QJsonObject r = in.json();
    EXPECT_EQ(r["result"].toInt(-1), 0);
    EXPECT_EQ(r["update"].toObject(), (QJsonObject{{"version", "1.0.5"},
                                                   {"url", "http://127.0.0.1/tavex-1.0.5.tar.gz"},
                                                   {"description", "Reconnects by itself."},
                                                   {"compulsory", true}}));
    EXPECT_EQ(in.out.count('\n'), 1) << "one object";
}

TEST_F(CliVersionCheck, TheOfferLineIsPlainTextWhateverTheServiceSends) {
    sim->updateScenario([](tavexsim::Scenario& s) {
        s.push.version = "1.0.5\x1b[2J\r\nFORGED";
        s.push.packageUrl = "http://127.0.0.1/x\x1b]8;;http://x.invalid/\x07";
    });
    Output in = login("secret", pushUrl());
    ASSERT_EQ(in.exit, 0);
    EXPECT_EQ(lastLine(in.out).toStdString(),
              "tavex 1.0.5\\x1b[2J\\x0d\\x0aFORGED is available: "
              "http://127.0.0.1/x\\x1b]8;;http://x.invalid/\\x07");
    EXPECT_FALSE(in.out.contains(QChar(0x1b)));
}

TEST_F(CliVersionCheck, AnIgnoredVersionIsNotPrinted) {
    tavex::UpdateManager::Config config;
    config.documentsDir = dataDir() + "/Documents";
    tavex::UpdateManager ignored(config);
    ASSERT_TRUE(ignored.setUpdateVersionInfoBanned("1.0.5"));
    ASSERT_TRUE(ignored.setUpdateVersionInfoBanned("1.0.50"));
    Output in = login("secret", pushUrl());
    ASSERT_EQ(in.exit, 0);
    EXPECT_FALSE(in.out.contains("is available")) << in.out.toStdString();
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
        watch = run(QStringList{"watch", "--interval", "1"} + pushUrl(), {}, true, &stop);
    });
    EXPECT_TRUE(sim->waitForRecords(Service::Push, 2, 10s));
    // Several status ticks later, no second check.
    EXPECT_TRUE(sim->waitForRecords(Service::Gateway, 4, 15s));
    stop = true;
    service.join();
    EXPECT_EQ(sim->records(Service::Push).size(), 2u);
    EXPECT_EQ(watch.err.count("tavex 1.0.5 is available: http://127.0.0.1/tavex-1.0.5.tar.gz"), 1)
        << watch.err.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("tavex.*=false"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
