// One data folder, several processes: two real `tavex watch` programs and the window's controller
// (with its real session, against the portal simulator) keep one login alive between them, a
// logout made in any of them stands, the window follows what a terminal does, and a second
// `tavex-client` brings the first forward.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

#include "Analytics.h"
#include "ClientSettings.h"
#include "Localization.h"
#include "PortalSim.h"
#include "QtEventLoop.h"
#include "QtStringTables.h"
#include "QtTestSupport.h"
#include "RecordingView.h"
#include "Session.h"
#include "SettingsFollower.h"
#include "SimEngineConfig.h"
#include "TavexClientWSViewController.h"

using namespace tavex;
using tavexsim::LoginAnswer;
using tavexsim::Service;
using Element = TavexView::Element;
using testutil::spinUntil;

namespace {

constexpr int kGenerousMs = 20000;  // only to end a hang; never a speed check

class NoAnalytics : public Analytics {
  public:
    void start(const QString&) override {}
    void event(const QString&, const QMap<QString, QString>&) override {}
};

struct Ran {
    int exit = -1;
    QString out;
    QString err;
    QJsonObject json() const { return QJsonDocument::fromJson(out.toUtf8()).object(); }
};

class Keepers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        tavexsim::SimConfig c;
        c.accounts = {{"alice", "secret", LoginAnswer{}}};
        sim = std::make_unique<tavexsim::PortalSim>(c);
        std::string error;
        ASSERT_TRUE(sim->start(error)) << error;
        ASSERT_TRUE(QDir().mkpath(dataDir()));
    }
    void TearDown() override {
        for (auto& p : processes) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                p->waitForFinished(5000);
            }
        }
        follower.reset();
        window.reset();
    }

    QString dataDir() const { return home.path() + "/tavex"; }
    QProcessEnvironment environment() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("HOME", home.path());
        e.insert("XDG_DATA_HOME", home.path());
        e.insert("XDG_RUNTIME_DIR", home.path());
        e.insert("QT_QPA_PLATFORM", "offscreen");
        e.insert("LANG", "C");
        e.insert("LC_ALL", "C");
        return e;
    }
    QStringList simOptions() const {
        const auto p = sim->ports();
        return {"--probe",
                QString("127.0.0.1:%1").arg(p.probe),
                "--tls-port",
                QString::number(p.gatewayTls),
                "--ntp-port",
                QString::number(p.sntp),
                "--update",
                QString("127.0.0.1:%1").arg(p.update),
                "--skip-network-check"};
    }
    // The real command line, to its end; the event loop keeps running meanwhile, so the window
    // in this process goes on with its work.
    Ran tavex(const QStringList& args, const QString& input = {}) {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(TAVEX_CLI_PATH, args + simOptions());
        Ran r;
        if (!p.waitForStarted(kGenerousMs)) return r;
        if (!input.isEmpty()) p.write(input.toUtf8());
        p.closeWriteChannel();
        spinUntil([&] { return p.state() == QProcess::NotRunning; }, kGenerousMs);
        r.exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }
    QProcess* startWatch() {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(environment());
        p->start(TAVEX_CLI_PATH, QStringList{"--json", "watch", "--interval", "1"} + simOptions());
        EXPECT_TRUE(p->waitForStarted(kGenerousMs));
        processes.push_back(std::move(p));
        return processes.back().get();
    }
    // The window's controller with its real session, refreshing every second, following the
    // settings file as the program does.
    void startWindow() {
        SessionConfig config;
        config.dataDir = dataDir().toStdString();
        config.program = "tavex-client";
        config.engine = testutil::engineConfigFor(*sim);
        config.window = true;
        config.intervalSeconds = 1;
        config.onLocalNetwork = [] { return true; };
        config.ssid = [] { return std::string("TestNet"); };
        window = std::make_unique<TavexClientWSViewController>(
            view, std::make_unique<Session>(std::move(config)), analytics);
        follower = std::make_unique<SettingsFollower>(dataDir());
        QObject::connect(follower.get(), &SettingsFollower::changed, window.get(),
                         &TavexClientWSViewController::settingsChanged);
        window->viewDidLoad();
    }
    QString keptBy() { return tavex({"--json", "show"}).json()["keptAliveBy"].toString(); }
    size_t logins() const { return sim->records(Service::GatewayTls).size(); }
    bool online() const { return sim->session("alice").has_value(); }
    // Lets the keep-alives run for `ms`.
    void runFor(int ms) {
        QElapsedTimer t;
        t.start();
        spinUntil([&] { return t.elapsed() >= ms; }, ms + 1000);
    }

    QTemporaryDir home;
    std::unique_ptr<tavexsim::PortalSim> sim;
    std::vector<std::unique_ptr<QProcess>> processes;
    RecordingView view;
    NoAnalytics analytics;
    std::unique_ptr<TavexClientWSViewController> window;
    std::unique_ptr<SettingsFollower> follower;
};

TEST_F(Keepers, TwoWatchesAndTheWindowKeepOneLoginAndALogoutStands) {
    Ran in = tavex({"login", "--account", "alice", "--password-stdin"}, "secret\n");
    ASSERT_EQ(in.exit, 0) << in.err.toStdString();
    ASSERT_EQ(tavex({"set", "reconnect", "on", "--password-stdin"}, "secret\n").exit, 0);

    QProcess* first = startWatch();
    const QString firstKeeper = QString("tavex watch (pid %1)").arg(first->processId());
    ASSERT_TRUE(spinUntil([&] { return keptBy() == firstKeeper; }, kGenerousMs))
        << keptBy().toStdString();
    QProcess* second = startWatch();
    startWindow();
    ASSERT_TRUE(spinUntil([&] { return !view.texts[Element::TimeLabel].isEmpty(); }, kGenerousMs));
    EXPECT_TRUE(view.texts[Element::KeeperLabel].contains(firstKeeper))
        << view.texts[Element::KeeperLabel].toStdString();

    // The gateway drops the login: exactly one of the three logs in again.
    const size_t before = logins();
    sim->endAllSessions();
    ASSERT_TRUE(spinUntil([&] { return online(); }, kGenerousMs))
        << first->readAllStandardOutput().toStdString()
        << first->readAllStandardError().toStdString()
        << second->readAllStandardOutput().toStdString();
    runFor(3500);
    EXPECT_EQ(logins(), before + 1);

    // A logout in the window stands: nobody logs in again.
    ASSERT_TRUE(spinUntil([&] { return view.showsLoggedIn(); }, kGenerousMs))
        << view.texts[Element::StatusLine].toStdString() << " | "
        << view.lastAlertMessage().toStdString() << " | "
        << int(window->session().keepAliveState());
    window->onLogout();
    ASSERT_TRUE(spinUntil([&] { return view.showsLoggedOut(); }, kGenerousMs));
    runFor(3500);
    EXPECT_FALSE(online());
    EXPECT_EQ(logins(), before + 1);

    // A login from a terminal is kept alive again; a logout from a terminal stands too.
    ASSERT_EQ(tavex({"login", "--account", "alice", "--password-stdin"}, "secret\n").exit, 0);
    ASSERT_TRUE(spinUntil([&] { return view.showsLoggedIn(); }, kGenerousMs));
    ASSERT_EQ(tavex({"logout"}).exit, 0);
    runFor(3500);
    EXPECT_FALSE(online());
    EXPECT_EQ(logins(), before + 2);
    EXPECT_TRUE(view.showsLoggedOut());

    // The keeper killed outright: another takes over within an interval and keeps the next
    // login alive.
    ASSERT_EQ(tavex({"login", "--account", "alice", "--password-stdin"}, "secret\n").exit, 0);
    ::kill(pid_t(first->processId()), SIGKILL);
    ASSERT_TRUE(first->waitForFinished(kGenerousMs));
    ASSERT_TRUE(spinUntil(
        [&] {
            const QString k = keptBy();
            return !k.isEmpty() && k != firstKeeper;
        },
        kGenerousMs));
    const size_t afterKill = logins();
    sim->endAllSessions();
    ASSERT_TRUE(spinUntil([&] { return online(); }, kGenerousMs));
    runFor(3500);
    EXPECT_EQ(logins(), afterKill + 1);

    // A watch ends cleanly on SIGTERM.
    second->terminate();
    ASSERT_TRUE(second->waitForFinished(kGenerousMs));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
}

// What a terminal does shows in an open window at once: the window follows the settings file.
TEST_F(Keepers, TheWindowFollowsTheTerminal) {
    startWindow();
    ASSERT_TRUE(view.showsLoggedOut());

    ASSERT_EQ(tavex({"login", "--account", "alice", "--password-stdin"}, "secret\n").exit, 0);
    // A bound against a hang; the follower tells within a fraction of a second.
    EXPECT_TRUE(spinUntil([&] { return view.showsLoggedIn(); }, 3000));
    EXPECT_TRUE(spinUntil([&] { return !view.texts[Element::TimeLabel].isEmpty(); }, 3000));

    ASSERT_EQ(tavex({"set", "remember", "on"}).exit, 0);
    EXPECT_TRUE(spinUntil([&] { return view.isSwitchOn(Element::RememberSwitch); }, 3000));

    ASSERT_EQ(tavex({"logout"}).exit, 0);
    EXPECT_TRUE(spinUntil([&] { return view.showsLoggedOut(); }, 3000));
    EXPECT_TRUE(view.alerts.empty()) << view.lastAlertMessage().toStdString();
}

// A second start of the window brings the first forward and ends at once, successfully.
TEST_F(Keepers, ASecondWindowBringsTheFirstForward) {
    QProcess first;
    first.setProcessEnvironment(environment());
    first.start(TAVEX_CLIENT_PATH, simOptions());
    ASSERT_TRUE(first.waitForStarted(kGenerousMs));
    // It listens once it holds the data folder's window lock.
    ASSERT_TRUE(spinUntil(
        [&] { return !QDir(home.path()).entryList({"tavex-client-*"}, QDir::System).isEmpty(); },
        kGenerousMs))
        << first.readAllStandardError().toStdString();

    QProcess second;
    second.setProcessEnvironment(environment());
    second.start(TAVEX_CLIENT_PATH, simOptions());
    ASSERT_TRUE(second.waitForFinished(kGenerousMs));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("brought forward"));
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    first.waitForFinished(kGenerousMs);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The client layer delivers results on this thread's Qt loop.
    tavex::QtEventLoop::useForThisThread();
    QCoreApplication::setApplicationName(QStringLiteral("tavex"));
    QLoggingCategory::setFilterRules(QStringLiteral("tavex.*=false"));
    tavex::installTranslations(app, QLocale(QLocale::English));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
