// The command line end to end: in-process against the portal simulator, with a real settings file
// in a temporary data folder and a fake network state.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "Localization.h"
#include "NetworkStateSource.h"
#include "PortalSim.h"
#include "Reachability.h"
#include "SettingFileController.h"
#include "TavexAuth.h"
#include "TavexCli.h"

using namespace std::chrono_literals;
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
                "--tls-port", QString::number(p.gatewayTls),
                "--ntp-port", QString::number(p.sntp),
                "--update",   QString("127.0.0.1:%1").arg(p.update)};
    }

    Output run(QStringList args, const QString& input = {}, bool wired = true,
               const std::atomic<bool>* stop = nullptr) {
        Output o;
        QString in = input;
        QTextStream out(&o.out), err(&o.err), inStream(&in);
        tavex::Reachability reach(std::make_shared<FakeNetwork>(wired));
        tavex::TavexCli::Environment env;
        env.dataDir = dir.path() + "/tavex";
        env.out = &out;
        env.err = &err;
        env.in = &inStream;
        env.reachability = &reach;
        env.stopRequested = stop;
        o.exit = tavex::TavexCli(env).run(args + simOptions());
        return o;
    }
    std::optional<QString> setting(const char* key) {
        return tavex::SettingFileController(dir.path() + "/tavex").readParamInSettingFile(key);
    }

    std::unique_ptr<tavexsim::PortalSim> sim;
    QTemporaryDir dir;
};

TEST_F(Cli, LoginStatusLogout) {
    Output login = run({"login", "--account", "alice", "--password-stdin"}, "secret\n");
    ASSERT_EQ(login.exit, 0) << login.err.toStdString();
    QString gateway = QString::fromStdString(sim->gatewayAddress());
    EXPECT_TRUE(login.out.contains(gateway)) << login.out.toStdString();
    EXPECT_TRUE(login.out.contains(tavex::L("Used time:")));
    // Gateway, account and password are stored coded, never in clear.
    for (const char* key : {"TavexUrl", "TavexUsername", "TavexPass"}) {
        ASSERT_TRUE(setting(key).has_value()) << key;
        EXPECT_FALSE(setting(key)->contains("secret"));
    }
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
    EXPECT_EQ(j.keys(), (QStringList{"gateway", "message", "result"}));
    EXPECT_EQ(j["result"].toInt(), -108);
    EXPECT_EQ(j["message"].toString(), tavex::L("TvClient_InvalidAccountOrPwd"));
    EXPECT_EQ(bad.out.count('\n'), 1);

    Output good = run({"--json", "login", "--account", "alice", "--password-stdin"}, "secret\n");
    j = good.json();
    EXPECT_EQ(good.exit, 0);
    EXPECT_EQ(j["result"].toInt(), 0);
    EXPECT_TRUE(j["message"].isNull());
    EXPECT_EQ(j["gateway"].toString().toStdString(), sim->gatewayAddress());

    j = run({"--json", "status"}).json();
    EXPECT_EQ(j.keys(), (QStringList{"flow", "gateway", "online", "time"}));
    EXPECT_TRUE(j["online"].toBool());
    EXPECT_EQ(j["flow"].toString().count('.'), 1);

    j = run({"--json", "logout"}).json();
    EXPECT_EQ(j.keys(), QStringList{"result"});
    EXPECT_EQ(j["result"].toInt(), 0);
}

TEST_F(Cli, StoredAccountAndRememberedPassword) {
    ASSERT_EQ(run({"login", "--account", "alice", "--password-stdin"}, "secret\n").exit, 0);
    ASSERT_EQ(run({"logout"}).exit, 0);
    // Remember off: no password to use.
    Output refused = run({"login"});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_TRUE(refused.err.contains(tavex::L("Please enter your password")));
    ASSERT_EQ(run({"set", "remember", "on"}).exit, 0);
    Output again = run({"login"});
    EXPECT_EQ(again.exit, 0) << again.err.toStdString();
    EXPECT_EQ(sim->records(Service::GatewayTls).size(), 2u);
}

TEST_F(Cli, ChecksBeforeAnyRequest) {
    const struct {
        QStringList args;
        QString input;
        bool wired;
        const char* key;
    } cases[] = {
        {{"login", "--account", "alice", "--password-stdin"},
         "secret\n",
         false,
         "TvClient_NetworkError"},
        {{"login", "--password-stdin"}, "secret\n", true, "Please enter your username"},
        {{"login", "--account", "alice", "--password-stdin"},
         "\n",
         true,
         "Please enter your password"},
    };
    for (const auto& c : cases) {
        Output o = run(c.args, c.input, c.wired);
        EXPECT_EQ(o.exit, 1);
        EXPECT_TRUE(o.err.contains(tavex::L(c.key))) << c.key << ": " << o.err.toStdString();
    }
    EXPECT_TRUE(sim->records().empty());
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
    EXPECT_EQ(run({"set", "remember", "maybe"}).exit, 2);
    EXPECT_EQ(run({"set", "colour", "on"}).exit, 2);
}

TEST_F(Cli, UsageErrors) {
    EXPECT_EQ(run({}).exit, 2);
    EXPECT_EQ(run({"frobnicate"}).exit, 2);
    EXPECT_EQ(run({"status", "--interval", "5"}).exit, 2);
    EXPECT_EQ(run({"login", "--gateway", "bad host\r\n"}).exit, 2);
    EXPECT_EQ(run({"watch", "--interval", "0"}).exit, 2);
    Output help = run({"watch", "--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_TRUE(help.out.contains("--interval"));
}

TEST_F(Cli, WatchLogsInAgainAndBacksOffWhileRefused) {
    ASSERT_EQ(run({"login", "--account", "alice", "--password-stdin"}, "secret\n").exit, 0);
    ASSERT_EQ(run({"set", "remember", "on"}).exit, 0);
    ASSERT_EQ(run({"set", "reconnect", "on"}).exit, 0);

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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("tavex.*=false"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
