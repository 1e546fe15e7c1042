// The real window, its controller and session against the portal simulator, on a desktop of the
// test's own: one private bus for the whole program carrying a real Secret Service
// (gnome-keyring-daemon, unlocked), dbusmock's notification daemon and dbusmock's NetworkManager.
// The program's own session-bus address points there before anything reads it: GLib keeps the
// keyring's connection for the life of the process, so all tests share that one bus. The calls
// the notification daemon and NetworkManager record, the keyring's items as secret-tool sees
// them, and the settings file are the witnesses.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <csignal>
#include <memory>

#include "Analytics.h"
#include "ClientSettings.h"
#include "DBusMockCalls.h"
#include "KeyringBus.h"
#include "LoadingOverlay.h"
#include "PortalSim.h"
#include "QtEventLoop.h"
#include "QtTestSupport.h"
#include "QtText.h"
#include "SettingFileController.h"
#include "SimEngineConfig.h"
#include "WindowSession.h"
#include "TavexClientWSViewController.h"
#include "TavexMainWindow.h"

using namespace std::chrono_literals;
using tavex::TavexMainWindow;
using E = tavex::TavexView::Element;
using tavexsim::LoginAnswer;
using tavexsim::Service;

namespace {

constexpr int kGenerousMs = 20000;  // only to end a hang; never a speed check

// The desktop every test here shares.
class Desktop : public ::testing::Environment {
  public:
    void SetUp() override {
        skip_ = testutil::KeyringBus::missing();
        python_ = testutil::pythonWith("dbusmock");
        if (skip_.empty() && python_.empty())
            skip_ = "python3-dbusmock is not installed (scripts/install-deps installs it)";
        if (!skip_.empty()) return;
        std::string error;
        if (!dir_.ok() || !keyring_.start(dir_.path(), error)) {
            skip_ = "the private desktop did not come up: " + error;
            failed_ = true;
            return;
        }
        for (const auto& [templ, name] :
             {std::pair<std::string, std::string>{"notification_daemon",
                                                  "org.freedesktop.Notifications"},
              {"networkmanager", "org.freedesktop.NetworkManager"}}) {
            auto& p = templ == "networkmanager" ? nm_ : notifications_;
            if (!p.start({python_, "-m", "dbusmock", "--template", templ}, keyring_.env(), {},
                         false) ||
                !keyring_.bus().waitForName(name)) {
                skip_ = "dbusmock's " + templ + " did not come up";
                failed_ = true;
                return;
            }
        }
        // Before anything in this process reads it: the keyring's GLib connection and Qt's.
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(address()));
        qunsetenv("TAVEX_KEYRING");
    }
    void TearDown() override {
        nm_.stop();
        notifications_.stop();
    }

    const std::string& skip() const { return skip_; }
    bool failed() const { return failed_; }
    std::string address() const { return keyring_.bus().address(); }
    const std::string& python() const { return python_; }
    testutil::KeyringBus& keyring() { return keyring_; }

  private:
    std::string skip_;
    bool failed_ = false;
    std::string python_;
    testutil::TempDir dir_;
    testutil::KeyringBus keyring_;
    testutil::ChildProcess notifications_;
    testutil::ChildProcess nm_;
};

Desktop* desktop = nullptr;

class NoAnalytics : public tavex::Analytics {
  public:
    void start(const QString&) override {}
    void event(const QString&, const QMap<QString, QString>&) override {}
};

using Call = testutil::MockCall;

class DesktopSession : public ::testing::Test {
  protected:
    void SetUp() override {
        if (desktop->failed()) FAIL() << desktop->skip();
        if (!desktop->skip().empty()) TAVEX_SKIP_WITHOUT(desktop->skip());
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QString::fromStdString(desktop->address()), QUuid::createUuid().toString()));
        ASSERT_TRUE(bus_->isConnected());
        ASSERT_TRUE(dir_.isValid());
        std::string error;
        ASSERT_TRUE(sim_.start(error)) << error;
        sim_.putAccount({"alice", "secret", LoginAnswer{}});
        setConnectivity(kFull);
        clearCalls(kNotifications);
        clearCalls(kNetworkManager);
    }
    void TearDown() override { closeWindow(); }

    struct Options {
        int interval = 1;
        bool keyring = false;
    };
    void openWindow(Options o) {
        TavexMainWindow::Options w;
        w.dataDir = dir_.path();
        w.tray = false;
        w.notificationBus = QString::fromStdString(desktop->address());
        window_ = std::make_unique<TavexMainWindow>(w);
        tavex::SessionConfig config = testutil::windowSessionFor(dir_.path().toStdString(), sim_);
        config.intervalSeconds = o.interval;
        config.useKeyring = o.keyring;
        config.watchConnectivity = true;
        config.connectivityBus = desktop->address();
        controller_ = std::make_unique<tavex::TavexClientWSViewController>(
            *window_, std::make_unique<tavex::Session>(std::move(config)), analytics_);
        window_->setActions(TavexMainWindow::actionsFor(*controller_));
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        controller_->viewDidLoad();
    }
    void closeWindow() {
        if (window_) window_->setActions({});
        controller_.reset();
        window_.reset();
    }

    QString text(E e) const { return window_->text(e); }
    void click(E e) const {
        QTest::mouseClick(qobject_cast<QAbstractButton*>(window_->widget(e)), Qt::LeftButton);
    }
    void logIn() {
        for (E field : {E::NameField, E::PassField}) {
            qobject_cast<QLineEdit*>(window_->widget(field))->clear();
            window_->setText(field, QString());
        }
        QTest::keyClicks(qobject_cast<QLineEdit*>(window_->widget(E::NameField)), "alice");
        QTest::keyClicks(qobject_cast<QLineEdit*>(window_->widget(E::PassField)), "secret");
        click(E::LoginButton);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window_->loggedInScreen() && !window_->overlay()->isRunning(); },
            kGenerousMs));
    }
    // Flips a switch of the window and waits for its write.
    void flip(E sw) {
        click(sw);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !controller_->session().writing(); }, kGenerousMs));
    }

    // ---- the mocks ----
    static constexpr const char* kNotifications = "/org/freedesktop/Notifications";
    static constexpr const char* kNetworkManager = "/org/freedesktop/NetworkManager";
    static constexpr int kPortal = 2, kFull = 4;
    QString serviceOf(const char* path) const {
        return QString::fromLatin1(path) == QLatin1String(kNotifications)
                   ? QStringLiteral("org.freedesktop.Notifications")
                   : QStringLiteral("org.freedesktop.NetworkManager");
    }
    void clearCalls(const char* path) const {
        EXPECT_EQ(testutil::callMock(*bus_, serviceOf(path), QString::fromLatin1(path),
                                     QStringLiteral("ClearCalls"))
                      .type(),
                  QDBusMessage::ReplyMessage);
    }
    std::vector<Call> calls(const char* path, const QString& method) const {
        return testutil::recordedCalls(*bus_, serviceOf(path), QString::fromLatin1(path), method);
    }
    QStringList notified() const {
        QStringList summaries;
        for (const Call& c : calls(kNotifications, QStringLiteral("Notify")))
            summaries << c.summary();
        return summaries;
    }
    void setConnectivity(int value) const {
        // The template's own control sits on its /org/freedesktop object.
        QDBusMessage m = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("/org/freedesktop"),
            QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("SetConnectivity"));
        m << quint32(value);
        ASSERT_EQ(bus_->call(m, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
    }

    std::optional<QString> setting(const char* key) const {
        return tavex::qs(
            tavex::SettingFileController(dir_.path().toStdString()).readParamInSettingFile(key));
    }

    std::unique_ptr<QDBusConnection> bus_;
    QTemporaryDir dir_;
    tavexsim::PortalSim sim_;
    NoAnalytics analytics_;
    // The window outlives the controller that talks to it.
    std::unique_ptr<TavexMainWindow> window_;
    std::unique_ptr<tavex::TavexClientWSViewController> controller_;
};

// The desktop hears of a lost login and of its return, whether or not there is a tray; nothing
// of a logout the user made, here or in a terminal.
TEST_F(DesktopSession, ALostLoginAndItsReturnAreToldButNotTheUsersOwnLogouts) {
    openWindow({});
    logIn();
    flip(E::ReconnectSwitch);
    ASSERT_TRUE(tavex::ClientSettings(dir_.path().toStdString())
                    .switchOn(tavex::ClientSettings::Switch::Reconnect));
    EXPECT_TRUE(notified().isEmpty()) << "the user's own login is not told";

    sim_.endAllSessions();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return notified().contains("Logged in again"); }, kGenerousMs))
        << notified().join(", ").toStdString();
    EXPECT_EQ(notified(), QStringList({"Login lost", "Logged in again"}));
    const std::vector<Call> notes = calls(kNotifications, QStringLiteral("Notify"));
    EXPECT_EQ(notes[0].args.value(0).toString(), "Tavex Client");
    EXPECT_EQ(notes[0].args.value(2).toString(), "tavex");
    // "Login lost" no longer holds once the login is back.
    EXPECT_EQ(calls(kNotifications, QStringLiteral("CloseNotification")).size(), 1u);
    EXPECT_TRUE(window_->loggedInScreen());

    // Logged out in a terminal: the user's doing, so the window follows without a word.
    ASSERT_TRUE(tavex::ClientSettings(dir_.path().toStdString()).setLoggedOutOnPurpose(true));
    sim_.endAllSessions();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->loggedInScreen(); }, kGenerousMs));
    // And logged in again here, then out with the button.
    logIn();
    click(E::LogoutButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->loggedInScreen(); }, kGenerousMs));
    testutil::spinUntil([] { return false; }, 1500);  // a tick of the keep-alive, had it run
    EXPECT_EQ(notified(), QStringList({"Login lost", "Logged in again"}));
}

// NetworkManager's verdict: logged out, the window says that the network asks for a login (and
// stops saying it once the network is open); after a login NetworkManager is asked to check
// again and its "full" confirms it; a restored login that is lost comes back as soon as
// NetworkManager meets the portal rather than at the next status check.
TEST_F(DesktopSession, NetworkManagersPortalIsToldAndWakesTheKeepAlive) {
    openWindow({30, false});
    setConnectivity(kPortal);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return text(E::StatusLine) == "This network asks for a login."; }, kGenerousMs))
        << text(E::StatusLine).toStdString();
    setConnectivity(kFull);
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(E::StatusLine).isEmpty(); }, kGenerousMs));

    logIn();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !calls(kNetworkManager, QStringLiteral("CheckConnectivity")).empty(); },
        kGenerousMs));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return text(E::StatusLine).contains("confirms full connectivity"); }, kGenerousMs))
        << text(E::StatusLine).toStdString();

    // A window opened later restores that login (no login of its own, so nothing holds the
    // next one back for an interval).
    flip(E::ReconnectSwitch);
    closeWindow();
    openWindow({30, false});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->loggedInScreen(); }, kGenerousMs));
    sim_.clearRecords();
    sim_.endAllSessions();
    setConnectivity(kPortal);
    // The status check is 30 s away: only the portal brings the login back this soon.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sim_.records(Service::GatewayTls).empty(); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sim_.session("alice").has_value(); }, kGenerousMs));
    EXPECT_TRUE(window_->loggedInScreen());
}

// With a keyring: the password the window keeps is in it, not in the settings file; a window
// opened later finds it there (asked off its GUI thread); and a keyring that hangs never holds
// up the GUI thread: "remember off" waits for it on the settings writer while the window goes
// on, and erases the password once the keyring answers.
TEST_F(DesktopSession, ThePasswordLivesInTheKeyringAndTheGuiThreadNeverWaitsForIt) {
    openWindow({30, true});
    flip(E::RememberSwitch);
    logIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller_->session().writing(); }, kGenerousMs));
    EXPECT_EQ(setting("TavexPassKeyring"), QString("YES"));
    EXPECT_FALSE(tavex::ClientSettings::decode(tavex::ss(setting("TavexPass"))).has_value());
    EXPECT_TRUE(desktop->keyring().search().has("secret = secret"));
    click(E::LogoutButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->loggedInScreen(); }, kGenerousMs));
    closeWindow();

    // The next window fills the password field from the keyring.
    openWindow({30, true});
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(E::PassField) == "secret"; }, kGenerousMs));
    EXPECT_TRUE(window_->isSwitchOn(E::RememberSwitch));

    // The keyring stops answering. The switch goes to the writer; the GUI thread carries on.
    desktop->keyring().daemon().signal(SIGSTOP);
    struct Resume {
        ~Resume() { desktop->keyring().daemon().signal(SIGCONT); }
    } resume;
    click(E::RememberSwitch);
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticked; }, kGenerousMs));
    EXPECT_TRUE(controller_->session().writing()) << "the keyring's answer cannot have come yet";
    desktop->keyring().daemon().signal(SIGCONT);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller_->session().writing(); }, kGenerousMs));
    EXPECT_FALSE(window_->isSwitchOn(E::RememberSwitch));
    EXPECT_EQ(desktop->keyring().search().items, 0);
    EXPECT_EQ(setting("TavexPassKeyring"), QString("NO"));
}

}  // namespace

int main(int argc, char** argv) {
    // Offscreen whatever the desktop, the test listing at build time included.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The client layer delivers results on this thread's Qt loop.
    tavex::QtEventLoop::useForThisThread();
    QLoggingCategory::setFilterRules(QStringLiteral("tavex.*=false"));
    ::testing::InitGoogleTest(&argc, argv);
    desktop = new Desktop;
    ::testing::AddGlobalTestEnvironment(desktop);
    return RUN_ALL_TESTS();
}
