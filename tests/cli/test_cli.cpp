// The command line end to end: in-process against the portal simulator, with a real settings file
// in a temporary data folder and a fake network state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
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
#include "PrivateBus.h"
#include "QtText.h"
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
    // Turns reconnect on with the password it needs (none is stored yet).
    Output reconnectOn(const QString& password = "secret") {
        return run({"set", "reconnect", "on", "--password-stdin"}, password + "\n");
    }
    std::optional<QString> setting(const char* key) {
        return tavex::qs(
            tavex::SettingFileController(dataDir().toStdString()).readParamInSettingFile(key));
    }
    std::optional<QString> storedPassword() {
        return tavex::qs(tavex::ClientSettings::decode(tavex::ss(setting("TavexPass"))));
    }

    // A `tavex watch` running in a thread of its own until finish(), which gives its output.
    class Watcher {
      public:
        Watcher(Cli& cli, const QStringList& args,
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
    static QStringList events(const Output& watch) {
        QStringList names;
        for (const QString& line : watch.out.split('\n', Qt::SkipEmptyParts))
            names << QJsonDocument::fromJson(line.toUtf8()).object()["event"].toString();
        return names;
    }
    // Reads a password from a "terminal" that answers `typed`, counting the prompts.
    std::function<void(tavex::TavexCli::Environment&)> terminal(int* prompts,
                                                                const QString& typed = "secret") {
        return [prompts, typed](tavex::TavexCli::Environment& env) {
            env.inputIsTerminal = true;
            env.readSecret = [prompts, typed](const QString&) {
                ++*prompts;
                return typed;
            };
        };
    }
    size_t logins() const { return sim->records(Service::GatewayTls).size(); }
    // Waits `ms` while a watch runs.
    static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    std::unique_ptr<tavexsim::PortalSim> sim;
    QTemporaryDir dir;
    unsigned short tlsPort = 0;  // the simulator's unless set
};

// A fingerprint as the command line shows it.
QString display(const QString& sha256) {
    return tavex::qs(GatewayCertificates::display(tavex::ss(sha256)));
}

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
    EXPECT_TRUE(in.out.contains(tavex::qL("Used time:")));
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
    EXPECT_TRUE(status.out.contains(tavex::qL("MByte")));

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
    EXPECT_EQ(j["message"].toString(), tavex::qL("TvClient_InvalidAccountOrPwd"));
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
    EXPECT_EQ(version.json()["version"].toString(), QStringLiteral(TAVEX_BUILD_VERSION));
    EXPECT_EQ(run({"--version"}).out, QStringLiteral("tavex " TAVEX_BUILD_VERSION "\n"));
}

// The status page's figures as the gateway writes them, through `tavex status`: the texts as the
// engine holds them, numbers only for plain counts, gateway bytes escaped on the terminal, and an
// empty figure taken as no answer.
TEST_F(Cli, StatusShowsTheFiguresAsTheGatewayWritesThem) {
    ASSERT_EQ(login().exit, 0);
    const QJsonValue null;
    const QString min = " " + tavex::qL("Min"), mib = " " + tavex::qL("MByte");
    const struct {
        const char* time;  // written between the page's quotes
        const char* flow;
        bool online;
        const char* timeText;
        const char* flowText;
        QJsonValue minutes;
        QJsonValue mib;
        QString timeShown;  // the text output's figures, or the message when not online
        QString flowShown;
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
        SCOPED_TRACE(QString(c.time).toStdString() + " / " + c.flow);
        sim->updateScenario([&](tavexsim::Scenario& s) {
            s.statusTime = std::string(c.time);
            s.statusFlow = std::string(c.flow);
        });
        Output json = run({"--json", "status"});
        EXPECT_EQ(json.exit, c.online ? 0 : 1);
        const QJsonObject j = json.json();
        EXPECT_EQ(j["online"].toBool(), c.online) << json.out.toStdString();
        EXPECT_EQ(j["state"].toString(), c.online ? "online" : "no-answer");
        EXPECT_EQ(j["time"].toString(), QString(c.timeText));
        EXPECT_EQ(j["flow"].toString(), QString(c.flowText));
        EXPECT_EQ(j["minutes"], c.minutes);
        EXPECT_EQ(j["mib"], c.mib);
        if (c.online)
            EXPECT_EQ(j["figuresKnown"].toBool(), c.minutes.isDouble() && c.mib.isDouble());
        else
            EXPECT_TRUE(j["detail"].toString().contains("figure")) << json.out.toStdString();
        EXPECT_FALSE(json.out.contains(QChar(0x1b))) << "escaped in the JSON text too";

        Output text = run({"status"});
        if (c.online) {
            EXPECT_TRUE(text.out.contains(tavex::qL("Used time:") + " " + c.timeShown + "\n"))
                << text.out.toStdString();
            EXPECT_TRUE(text.out.contains(tavex::qL("Used flux:") + " " + c.flowShown + "\n"))
                << text.out.toStdString();
        } else {
            EXPECT_TRUE(text.err.contains(c.timeShown)) << text.err.toStdString();
        }
        EXPECT_FALSE(text.out.contains(QChar(0x1b)));
    }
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
    EXPECT_TRUE(refused.err.contains(tavex::qL("Please enter your password")));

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
    // Reconnecting needs the password: without one to store, nothing is turned on; with one,
    // it is stored and remember is turned on.
    Output refusedSwitch = run({"--json", "set", "reconnect", "on"});
    EXPECT_EQ(refusedSwitch.exit, 1);
    EXPECT_TRUE(refusedSwitch.json()["error"].toString().contains("password"));
    EXPECT_FALSE(run({"--json", "show"}).json()["reconnect"].toBool());
    ASSERT_EQ(reconnectOn().exit, 0);
    EXPECT_TRUE(run({"--json", "show"}).json()["reconnect"].toBool());
    EXPECT_TRUE(run({"--json", "show"}).json()["remember"].toBool());
    EXPECT_EQ(storedPassword(), QString("secret"));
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
         tavex::qL("TvClient_NetworkError")},
        {{"login", "--password-stdin"}, "secret\n", true, tavex::qL("Please enter your username")},
        {{"login", "--account", "alice", "--password-stdin"},
         "\n",
         true,
         tavex::qL("Please enter your password")},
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
        QStringList args{"--json", "set", s.name, s.value};
        if (s.password) args << "--password-stdin";
        Output o = run(args, s.password ? QString(s.password) + "\n" : QString());
        ASSERT_EQ(o.exit, 0) << s.name << " " << s.value << ": " << o.out.toStdString();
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
    EXPECT_FALSE(set.out.contains(tavex::qL("Remember my password")));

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
    EXPECT_TRUE(show.out.contains(tavex::qL("Sign in Automatically") + ": " + "off"))
        << show.out.toStdString();
    Output set = run({"set", "remember", "on"});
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
    std::string log = watch.err.toStdString();
    EXPECT_NE(log.find("Trying again in 1 s"), std::string::npos) << log;
    EXPECT_NE(log.find("Trying again in 2 s"), std::string::npos) << log;
    EXPECT_NE(log.find(tavex::qL("TvClient_AccountBreakOff").toStdString()), std::string::npos)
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

// The days the window's chart shows, as a table and as JSON: every day up to today, today last,
// one without readings as zeros; a count of days out of range is a usage error.
TEST_F(Cli, UsagePrintsTheKeptDaysAsATable) {
    const std::string today = tavex::UsageReadings::today();
    const std::string yesterday = tavex::UsageReadings::shifted(today, -1);
    ASSERT_TRUE(QDir().mkpath(dataDir()));
    {
        tavex::UsageReadings r(
            QFile::encodeName(dataDir() + "/" + tavex::UsageReadings::kFileName).toStdString());
        ASSERT_TRUE(r.add(today, 47, 70.5)) << r.error();
        ASSERT_TRUE(r.add(tavex::UsageReadings::shifted(today, -2), 3, 1)) << r.error();
    }
    Output table = run({"usage", "--days", "2"});
    ASSERT_EQ(table.exit, 0) << table.err.toStdString();
    const QStringList lines = table.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 4) << table.out.toStdString();
    EXPECT_TRUE(lines[1].startsWith(QString::fromStdString(yesterday)));
    EXPECT_TRUE(lines[1].simplified().endsWith(" 0 0.000")) << lines[1].toStdString();
    EXPECT_EQ(lines[2].simplified(), QString::fromStdString(today) + " 47 70.500");
    EXPECT_TRUE(lines[3].simplified().endsWith(" 47 70.500")) << "the total of the days shown";

    QJsonObject j = run({"--json", "usage", "--days", "3"}).json();
    const QJsonArray days = j["days"].toArray();
    ASSERT_EQ(days.size(), 3);
    EXPECT_EQ(days[2].toObject()["date"].toString().toStdString(), today);
    EXPECT_EQ(days[2].toObject()["minutes"].toDouble(), 47);
    EXPECT_EQ(days[0].toObject()["mib"].toDouble(), 1);
    EXPECT_EQ(j["totalMinutes"].toDouble(), 50);
    EXPECT_TRUE(j["file"].toString().endsWith("TavexUsage.db"));

    for (const char* days : {"0", "401", "x"}) {
        Output bad = run({"usage", "--days", days});
        EXPECT_EQ(bad.exit, 2) << days;
        EXPECT_TRUE(bad.err.contains("--days")) << bad.err.toStdString();
    }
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
    auto remembered = [&] { return display(fingerprintIn(file, endpoint)); };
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
    EXPECT_EQ(display(j["previous_certificate_sha256"].toString()), a);
    const QString b0 = display(j["certificate_sha256"].toString());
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
    EXPECT_EQ(display(j["previous_certificate_sha256"].toString()), b);
    EXPECT_EQ(display(j["certificate_sha256"].toString()), c);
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
    EXPECT_TRUE(watch.err.contains("\\x1b[2J\\x07\\x0d\\x0aFORGED")) << watch.err.toStdString();
    EXPECT_TRUE(rawControls(watch.out + watch.err).isEmpty());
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
    ASSERT_EQ(in.exit, 0) << in.err.toStdString();
    Output set = run({"set", "reconnect", "on"}, {}, true, nullptr, terminal(&prompts));
    ASSERT_EQ(set.exit, 0) << set.err.toStdString();
    EXPECT_EQ(prompts, 2) << "the switch asks for the password it needs";
    EXPECT_TRUE(run({"show"}).out.contains("Password stored: yes"));

    Watcher watch(*this, {"--json", "watch", "--interval", "1"});
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 1, 10s));
    sim->endAllSessions();
    ASSERT_TRUE(sim->waitForRecords(Service::GatewayTls, 2, 15s));
    Output log = watch.finish();
    EXPECT_EQ(log.exit, 0);
    EXPECT_TRUE(events(log).contains("logged-in")) << log.out.toStdString();
    EXPECT_TRUE(sim->session("alice").has_value());
}

// A login that finds the account online was not checked by the gateway: it fills in only what
// is missing (here the password, now that remember is on) and says so; a stored one stays.
TEST_F(Cli, ALoginThatFindsTheAccountOnlineStoresOnlyWhatIsMissing) {
    ASSERT_EQ(login().exit, 0);  // remember off: no password kept
    ASSERT_EQ(run({"set", "remember", "on"}).exit, 0);
    Output again = login();
    EXPECT_EQ(again.exit, 0) << again.err.toStdString();
    EXPECT_TRUE(again.err.contains("did not check the password")) << again.err.toStdString();
    EXPECT_EQ(storedPassword(), QString("secret"));
    QJsonObject j = login("a-typo", {"--json"}).json();
    EXPECT_TRUE(j["alreadyOnline"].toBool());
    EXPECT_FALSE(j["passwordUnchecked"].toBool());
    EXPECT_EQ(storedPassword(), QString("secret"));
    EXPECT_EQ(logins(), 1u);
}

// Settings an older version left (reconnect on, no password): the watch says once what is
// missing and how to give it, in the order that works, and waits instead of looping; giving the
// password lets it log in.
TEST_F(Cli, AWatchWithoutThePasswordSaysSoOnceAndWaitsForIt) {
    ASSERT_EQ(login().exit, 0);
    {
        tavex::ClientSettings old(dataDir().toStdString());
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
    EXPECT_EQ(events(log).count("login-not-possible"), 1) << log.out.toStdString();
    const QString hint = "'tavex set remember on', then 'tavex login'";
    EXPECT_TRUE(log.out.contains(hint)) << log.out.toStdString();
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
    EXPECT_LE(logins(), 1u + 4u) << events(log).join(' ').toStdString();
    EXPECT_GE(logins(), 1u + 2u);
    EXPECT_TRUE(log.out.contains("\"seconds\":2")) << log.out.toStdString();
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
    EXPECT_EQ(out.exit, 0) << out.err.toStdString();
    ASSERT_TRUE(sim->waitForRecords(Service::GatewayTls, 2, 10s));  // its login went through
    pause(2000);
    Output log = watch.finish();
    EXPECT_FALSE(sim->session("alice").has_value()) << events(log).join(' ').toStdString();
    EXPECT_EQ(setting("TavexLoggedOut"), QString("YES"));
    EXPECT_EQ(setting("TavexUrl").value_or(QString()), QString());
    EXPECT_TRUE(events(log).contains("logged-out-meanwhile")) << log.out.toStdString();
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
        {"no lock", [&] { return QDir().mkpath(dataDir() + "/TavexConfig.lock"); },
         [&] { QDir(dataDir() + "/TavexConfig.lock").removeRecursively(); }},
        {"read-only folder",
         [&] {
             QFile::setPermissions(dataDir(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
             // A process that writes into read-only folders (root) cannot show this case.
             QFile probe(dataDir() + "/probe");
             const bool writable = probe.open(QIODevice::WriteOnly);
             if (writable) probe.remove();
             return !writable;
         },
         [&] {
             QFile::setPermissions(dataDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner);
         }},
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
            EXPECT_TRUE(out.out.contains("Logged out of")) << out.out.toStdString();
            EXPECT_TRUE(out.err.contains(dataDir() + "/TavexConfig")) << out.err.toStdString();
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
        QStringList args{"--json", "watch", "--interval", "1"};
        if (verbose) args << "-v";
        Watcher watch(*this, args);
        pause(1500);
        ASSERT_EQ(login().exit, 0);
        const size_t checks = sim->records(Service::Gateway).size();
        ASSERT_TRUE(sim->waitForRecords(Service::Gateway, checks + 3, 15s));
        Output log = watch.finish();
        EXPECT_EQ(log.exit, 0);
        const QStringList names = events(log);
        EXPECT_EQ(names.first(), "nothing-to-watch");
        EXPECT_TRUE(names.contains("resumed")) << names.join(' ').toStdString();
        if (verbose) {
            EXPECT_GE(names.count("online"), 3) << names.join(' ').toStdString();
        } else {
            EXPECT_EQ(names.count("online"), 1) << names.join(' ').toStdString();
        }
        ASSERT_EQ(run({"logout"}).exit, 0);
        QFile::remove(dataDir() + "/TavexConfig");
    }
}

// The smaller faults on the login path: each message says what happened.
TEST_F(Cli, LoginSaysWhatHappened) {
    unsigned short closed = 0;
    int fd = testutil::listenLoopback(closed);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const QString gateway = QString::fromStdString(sim->gatewayAddress());
    const QString closedGateway = QString("127.0.0.1:%1").arg(closed);

    // No account: nothing is asked for, and the error says how to give one.
    int prompts = 0;
    Output noAccount = run({"login"}, {}, true, nullptr, terminal(&prompts));
    EXPECT_EQ(noAccount.exit, 1);
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(noAccount.err.contains("--account")) << noAccount.err.toStdString();

    // Already online from a browser, nothing stored: the probe was not intercepted.
    sim->setOnline("alice");
    Output online = login("secret", {"--json"});
    EXPECT_EQ(online.exit, 1);
    EXPECT_TRUE(online.json()["message"].toString().contains("online already"))
        << online.out.toStdString();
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
    EXPECT_EQ(there.exit, 0) << there.err.toStdString();
    EXPECT_EQ(sim->records(Service::Probe).size(), probes);
    ASSERT_EQ(run({"logout"}).exit, 0);
    sim->updateScenario([](tavexsim::Scenario& s) { s.probe = tavexsim::ProbeMode::Redirect; });

    // A TLS handshake that never completes is the gateway's failure, not a missing portal.
    sim->updateScenario(
        [](tavexsim::Scenario& s) { s.tlsHostile = tavexsim::HostileMode::Silent; });
    Output silent = login();
    EXPECT_EQ(silent.exit, 1);
    EXPECT_FALSE(silent.err.contains(tavex::qL("TvClient_NotFoundTavex")))
        << silent.err.toStdString();
    EXPECT_TRUE(silent.err.contains(gateway) && silent.err.contains("secure connection"))
        << silent.err.toStdString();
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
    EXPECT_TRUE(log.err.contains("Login failed: ")) << log.err.toStdString();
    EXPECT_FALSE(log.err.contains("Login refused")) << log.err.toStdString();
    tlsPort = 0;
}

// An interrupted command still gives its one JSON object.
TEST_F(Cli, AnInterruptedCommandStillGivesItsJsonObject) {
    std::atomic<bool> stop{false};
    Output o = run({"--json", "login", "--account", "alice"}, {}, true, &stop,
                   [&](tavex::TavexCli::Environment& env) {
                       env.inputIsTerminal = true;
                       env.readSecret = [&](const QString&) {
                           stop = true;
                           return QString();
                       };
                   });
    EXPECT_EQ(o.exit, 130);
    EXPECT_TRUE(o.json()["interrupted"].toBool()) << o.out.toStdString();
    EXPECT_EQ(o.out.count('\n'), 1);
}

// Without a home folder the programs refuse to run rather than write under "/", and a relative
// XDG_DATA_HOME is ignored, as the XDG rules say.
TEST_F(Cli, TheDataFolderFollowsTheXdgRules) {
    QTemporaryDir work;
    ASSERT_TRUE(QDir(work.path()).mkpath("home") && QDir(work.path()).mkpath("cwd"));
    const bool rootHadOne = QFileInfo::exists("/.local/share/tavex");
    const struct {
        const char* name;
        std::optional<QString> home, xdg;
        int exit;
        QString settingsAt;  // empty: nowhere
    } cases[] = {
        {"no HOME", std::nullopt, std::nullopt, 1, {}},
        {"relative XDG_DATA_HOME", work.path() + "/home", QString("rel"), 0,
         work.path() + "/home/.local/share/tavex/TavexConfig"},
        {"absolute XDG_DATA_HOME, no HOME", std::nullopt, work.path() + "/xdg", 0,
         work.path() + "/xdg/tavex/TavexConfig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.remove("HOME");
        e.remove("XDG_DATA_HOME");
        if (c.home) e.insert("HOME", *c.home);
        if (c.xdg) e.insert("XDG_DATA_HOME", *c.xdg);
        QProcess p;
        p.setProcessEnvironment(e);
        p.setWorkingDirectory(work.path() + "/cwd");
        p.start(TAVEX_CLI_PATH, {"set", "remember", "on"});
        ASSERT_TRUE(p.waitForFinished(20000));
        EXPECT_EQ(p.exitCode(), c.exit) << p.readAllStandardError().toStdString();
        if (!c.settingsAt.isEmpty()) {
            EXPECT_TRUE(QFileInfo::exists(c.settingsAt));
        }
        EXPECT_FALSE(QFileInfo::exists(work.path() + "/cwd/rel"));
    }
    if (!rootHadOne) {
        EXPECT_FALSE(QFileInfo::exists("/.local/share/tavex"));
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
    config.documentsDir = (dataDir() + "/Documents").toStdString();
    tavex::UpdateManager ignored(config, {});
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

// What leaves the machine besides the login is the user's to stop: with a switch off, its request
// is not sent at all, by a login the user makes or by a watch's reconnect, and the other one still
// is. The simulator's log is what was sent.
TEST_F(CliVersionCheck, ReportAndVersionCheckOffSendNothingToTheirHosts) {
    QJsonObject fresh = run({"--json", "show"}).json();
    EXPECT_TRUE(fresh["report"].toBool());
    EXPECT_TRUE(fresh["versionCheck"].toBool());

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
        ASSERT_EQ(off.exit, 0) << off.out.toStdString();
        EXPECT_FALSE(off.json()[row.jsonKey].toBool());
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
    const QStringList names = events(log);
    const qsizetype portal = names.indexOf("network-asks-for-login");
    const qsizetype loggedIn = names.indexOf("logged-in");
    const qsizetype confirmed = names.indexOf("network-confirmed");
    EXPECT_TRUE(portal >= 0 && loggedIn > portal && confirmed > loggedIn)
        << log.out.toStdString() << log.err.toStdString();
    EXPECT_EQ(names.count("network-confirmed"), 1);
    EXPECT_TRUE(sim->session("alice").has_value());
}

// Without NetworkManager (no system bus here) the watch says nothing of it and goes on as before.
TEST_F(Cli, AWatchWithoutNetworkManagerSaysNothingOfIt) {
    ASSERT_EQ(login().exit, 0);
    Watcher watch(*this, {"--json", "watch", "--interval", "1"},
                  [](auto& env) { env.connectivityBus = "unix:path=/nonexistent/tavex-no-bus"; });
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 3, 10s));
    Output log = watch.finish();
    for (const QString& name : events(log))
        EXPECT_FALSE(name.startsWith("network-")) << name.toStdString();
    EXPECT_TRUE(events(log).contains("online"));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("tavex.*=false"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
