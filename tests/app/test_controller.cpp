// The main screen's controller driven through a recording view, a scripted engine whose answers
// the test releases, a timer fired by hand and a real settings file in a temporary folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryDir>
#include <QTimer>
#include <deque>

#include "Analytics.h"
#include "ClientSettings.h"
#include "ErrorMessages.h"
#include "GatewayCertificates.h"
#include "HandTimer.h"
#include "KeepAlive.h"
#include "Localization.h"
#include "PortalSim.h"
#include "PrivateFiles.h"
#include "QtEventLoop.h"
#include "QtTestSupport.h"
#include "QtText.h"
#include "RecordingView.h"
#include "SessionEngine.h"
#include "TavexClientWSAppDelegate.h"
#include "TavexClientWSViewController.h"
#include "UsageReadings.h"

using namespace tavex;
using Element = TavexView::Element;

namespace {

// Holds every call until the test answers it, as the worker delivers results later on the main
// loop; busy while a call waits for its answer.
class FakeEngine : public SessionEngine {
  public:
    struct Call {
        QString what;
        Done done;
    };
    QStringList calls;  // "login G A P", "logout G", "status G"
    std::deque<Call> pending;
    std::string ids = "mac1=00:11:22:33:44:55";
    std::vector<std::string>* teardown = nullptr;
    // Run after each answer: the window's settings writes land off its thread.
    std::function<void()> afterAnswer;

    ~FakeEngine() override {
        if (teardown) teardown->push_back("engine");
    }
    void login(const LoginRequest& r, Done done) override {
        add(QString("login %1 %2 %3").arg(qs(r.gateway), qs(r.account), qs(r.password)),
            std::move(done));
    }
    void logout(const std::string& g, Done done) override {
        add("logout " + qs(g), std::move(done));
    }
    void queryStatus(const std::string& g, Done done) override {
        add("status " + qs(g), std::move(done));
    }
    bool busy() const override { return !pending.empty(); }
    const std::string& deviceIds() const override { return ids; }

    // Answers the oldest waiting call; false when none waits.
    bool answer(const EngineOutcome& o) {
        if (pending.empty()) return false;
        Call c = std::move(pending.front());
        pending.pop_front();
        c.done(o);
        if (afterAnswer) afterAnswer();
        return true;
    }
    QString lastCall() const { return calls.isEmpty() ? QString() : calls.back(); }

  private:
    void add(const QString& what, Done done) {
        calls << what;
        pending.push_back({what, std::move(done)});
    }
};

EngineOutcome loginOk(const QString& gateway, bool alreadyOnline = false) {
    EngineOutcome o;
    o.kind = EngineOutcome::Kind::Login;
    o.ok = true;
    o.gateway = ss(gateway);
    o.alreadyOnline = alreadyOnline;
    return o;
}

// A failure as the worker reports it: the message made from the code and the portal's details.
EngineOutcome failed(EngineOutcome::Kind kind, int code, const std::string& portalMessage = {},
                     const std::string& ip = {}, const std::string& mac = {}) {
    EngineOutcome o;
    o.kind = kind;
    o.code = code;
    o.message = errorMessageForCode(code, portalMessage, ip, mac);
    return o;
}

EngineOutcome statusOk(const QString& time = "12", const QString& flow = "3.5") {
    EngineOutcome o;
    o.kind = EngineOutcome::Kind::Status;
    o.ok = true;
    o.code = 1;
    o.timeText = ss(time);
    o.flowText = ss(flow);
    return o;
}

EngineOutcome statusLost() {
    EngineOutcome o;
    o.kind = EngineOutcome::Kind::Status;
    o.status = IEngineDiagnostics::StatusOutcome::NotLoggedIn;
    return o;
}

EngineOutcome logoutOk() {
    EngineOutcome o;
    o.kind = EngineOutcome::Kind::Logout;
    o.ok = true;
    return o;
}

using testutil::HandTimer;

class RecordingAnalytics : public Analytics {
  public:
    QStringList started;
    QList<QPair<QString, QMap<QString, QString>>> events;
    void start(const QString& key) override { started << key; }
    void event(const QString& name, const QMap<QString, QString>& props) override {
        events.append({name, props});
    }
};

class ControllerTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    std::unique_ptr<ClientSettings> settings = std::make_unique<ClientSettings>(ss(dir.path()));
    RecordingView view;
    RecordingAnalytics analytics;
    FakeEngine* engine = nullptr;
    HandTimer* timer = nullptr;
    bool network = true;
    std::vector<std::string> teardown;
    std::unique_ptr<TavexClientWSViewController> controller;
    // The version check: off unless a test names a push service.
    QString pushUrl;
    bool offerIgnoreVersion = true;
    qint64 nowMs = 1000000;
    // The wall clock the controller reads (since when, the day of a reading).
    QDateTime clock = QDateTime(QDate(2026, 3, 14), QTime(15, 9));

    void make() {
        auto e = std::make_unique<FakeEngine>();
        engine = e.get();
        engine->teardown = &teardown;
        engine->afterAnswer = [this] { settle(); };
        SessionConfig config;
        // The folder of the settings the test set up (a fresh one in some cases).
        config.dataDir = ss(QFileInfo(qs(settings->filePath())).absolutePath());
        config.program = "tavex-client";
        config.window = true;
        config.onLocalNetwork = [this] { return network; };
        config.ssid = [] { return std::string("lab"); };
        config.pushUrl = ss(pushUrl);
        config.deviceId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
        config.documentsDir = ss(dir.filePath("Documents"));
        config.companionInstalled = [] { return false; };
        config.sessionEngine = std::move(e);
        config.nowMs = [this] { return nowMs; };
        config.makeTimer = [this] {
            auto t = std::make_unique<HandTimer>();
            timer = t.get();
            timer->teardown = &teardown;
            return t;
        };
        TavexClientWSViewController::Options options;
        options.offerIgnoreVersion = offerIgnoreVersion;
        options.now = [this] { return clock; };
        controller = std::make_unique<TavexClientWSViewController>(
            view, std::make_unique<Session>(std::move(config)), analytics, options);
    }
    // The window writes its settings off the GUI thread: lets the writes asked for land.
    void settle() {
        if (controller) {
            EXPECT_TRUE(testutil::spinUntil([&] { return !controller->session().writing(); }));
        }
    }
    // Fires the keep-alive's pending wake-up, with that much time passing.
    bool fire() {
        if (!timer || timer->pendingMs < 0) return false;
        nowMs += timer->pendingMs;
        return timer->fire();
    }
    void start() {
        make();
        controller->viewDidLoad();
    }
    void type(const QString& account, const QString& password) {
        view.texts[Element::NameField] = account;
        view.texts[Element::PassField] = password;
    }
    // Logs in at `gateway` and answers the first status query.
    void logIn(const QString& gateway = "10.0.0.1:80") {
        type("alice", "secret");
        controller->onLogin();
        ASSERT_TRUE(engine->answer(loginOk(gateway)));
        ASSERT_EQ(engine->lastCall(), "status " + gateway);
        ASSERT_TRUE(engine->answer(statusOk()));
        ASSERT_TRUE(view.showsLoggedIn());
    }
    // What the file holds, read by another reader once the window's writes have landed.
    StoredLogin stored() {
        settle();
        return ClientSettings(ss(dir.path())).storedLogin();
    }
    void setSwitches(bool remember, bool signIn, bool reconnect) {
        ASSERT_TRUE(settings->setSwitch(ClientSettings::Switch::Remember, remember));
        if (signIn) {
            ASSERT_TRUE(settings->setSwitch(ClientSettings::Switch::SignIn, true));
        }
        if (reconnect) {
            ASSERT_TRUE(settings->setSwitch(ClientSettings::Switch::Reconnect, true));
        }
    }
};

// ---- login ----------------------------------------------------------------------------------

TEST_F(ControllerTest, ChecksBeforeALoginInOrderAndSendNothing) {
    const QString tooLong(200, QChar('x'));
    const struct {
        bool network;
        QString account, password;
        QString expected;  // a key of the string table, or "limit"
    } cases[] = {
        {false, "", "", "TvClient_NetworkError"},
        {false, "alice", "secret", "TvClient_NetworkError"},
        {true, "", "", "Please enter your username"},
        {true, "", "secret", "Please enter your username"},
        {true, "alice", "", "Please enter your password"},
        {true, "alice", tooLong, "limit"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        network = c.network;
        type(c.account, c.password);
        view.alerts.clear();
        controller->onLogin();
        ASSERT_EQ(view.alerts.size(), 1u);
        EXPECT_EQ(view.alerts[0].alert.title, "Cannot log in");
        EXPECT_EQ(view.alerts[0].alert.icon, TavexView::Alert::Icon::Warning);
        EXPECT_EQ(view.alerts[0].alert.cancelButton, qL("OK"));
        if (c.expected == "limit")
            EXPECT_TRUE(view.lastAlertMessage().contains("255"));
        else
            EXPECT_EQ(view.lastAlertMessage(), qL(c.expected.toStdString()));
        EXPECT_EQ(view.loadingShown, 0);
        EXPECT_TRUE(view.showsLoggedOut());
    }
    EXPECT_TRUE(engine->calls.isEmpty());
}

TEST_F(ControllerTest, EachFailureCodeShowsItsMessageOnTheLoggedOutScreen) {
    const struct {
        int code;
        std::string portal, ip, mac;
        QString expected;
    } cases[] = {
        {-101, "", "", "", qL("TvClient_NetworkError")},
        // No portal took the probe: the message says this machine may be online already.
        {-103, "", "", "", qL("TvClient_NotFoundTavex") + " "},
        {-104, "", "", "", qL("TvClient_AlreadyOnline") + " "},
        {-108, "", "", "", qL("TvClient_InvalidAccountOrPwd")},
        {-109, "", "10.1.2.3", "aa:bb:cc:dd:ee:ff",
         qL("TvClient_AccountTieUp") + "IP(10.1.2.3) MAC(aa:bb:cc:dd:ee:ff)"},
        {-110, "", "10.1.2.3", "", qL("TvClient_UsingOnAppointedIp") + "IP(10.1.2.3)"},
        {-117, "", "", "aa:bb", qL("TvClient_UsingAppointedMac") + "MAC(aa:bb)"},
        {-130, "  Quota <b>used</b> up \t", "", "", "Quota <b>used</b> up"},
        {-130, "  \t", "", "", qL("TvClient_UndefineError")},
        // No message for these: the alert has its title and button only.
        {-120, "", "", "", ""},
        {-131, "", "", "", ""},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        type("alice", "secret");
        view.alerts.clear();
        controller->onLogin();
        EXPECT_TRUE(view.loading);
        ASSERT_TRUE(
            engine->answer(failed(EngineOutcome::Kind::Login, c.code, c.portal, c.ip, c.mac)));
        EXPECT_FALSE(view.loading);
        ASSERT_EQ(view.alerts.size(), 1u);
        EXPECT_EQ(view.alerts[0].alert.title, "Login failed");
        EXPECT_EQ(view.alerts[0].alert.icon, TavexView::Alert::Icon::Warning);
        // The problem stays on the screen after the alert is gone.
        EXPECT_TRUE(view.text(Element::ProblemLine).contains(c.expected.trimmed()))
            << view.text(Element::ProblemLine).toStdString();
        if (c.expected.endsWith(' ')) {
            EXPECT_TRUE(view.lastAlertMessage().startsWith(c.expected));
            EXPECT_TRUE(view.lastAlertMessage().contains("online already"));
        } else {
            EXPECT_EQ(view.lastAlertMessage(), c.expected);
        }
        EXPECT_TRUE(view.showsLoggedOut());
        // The fields keep what was typed; nothing was stored.
        EXPECT_EQ(view.text(Element::PassField), "secret");
        EXPECT_TRUE(stored().gateway.empty());
        EXPECT_TRUE(engine->pending.empty()) << "no status query after a failed login";
    }
    EXPECT_TRUE(analytics.events.isEmpty());
}

TEST_F(ControllerTest, SettingsWrittenAfterALoginOnlyForWhatTheGatewayAccepted) {
    const struct {
        const char* name;
        bool remember;
        bool alreadyOnline;
        bool gatewayStored, passwordStored;
    } cases[] = {
        {"remember on", true, false, true, true},
        {"remember off: no password", false, false, true, false},
        // The gateway checked nothing: only what was missing is filled in (here all of it).
        {"already online: what is missing", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir fresh;
        settings = std::make_unique<ClientSettings>(ss(fresh.path()));
        ASSERT_TRUE(settings->setSwitch(ClientSettings::Switch::Remember, c.remember));
        analytics.events.clear();
        start();
        type("alice", "secret");
        controller->onLogin();
        controller->onLogin();  // a second press while the first runs goes nowhere
        ASSERT_EQ(engine->calls, QStringList{"login  alice secret"});
        ASSERT_TRUE(engine->answer(loginOk("10.0.0.1:80", c.alreadyOnline)));
        EXPECT_TRUE(view.showsLoggedIn());
        EXPECT_FALSE(view.loading);
        const StoredLogin s = ClientSettings(ss(fresh.path())).storedLogin();
        EXPECT_EQ(s.gateway, c.gatewayStored ? "10.0.0.1:80" : "");
        EXPECT_EQ(s.account, c.gatewayStored ? "alice" : "");
        EXPECT_EQ(ClientSettings::decode(SettingFileController(fresh.path().toStdString())
                                             .readParamInSettingFile(ClientSettings::kPasswordKey)),
                  c.passwordStored ? std::optional<std::string>("secret") : std::nullopt);
        // Reported after every successful login, with the gateway the engine used.
        ASSERT_EQ(analytics.events.size(), 1);
        EXPECT_EQ(analytics.events[0].first, "Event_Server_Info");
        EXPECT_EQ(analytics.events[0].second,
                  (QMap<QString, QString>{{"portal", "10.0.0.1:80"}, {"account", "alice"}}));
        // The first figures come at once, not after an interval.
        EXPECT_EQ(engine->lastCall(), "status 10.0.0.1:80");
        ASSERT_TRUE(engine->answer(statusOk("12", "3.5")));
        EXPECT_EQ(view.text(Element::TimeLabel), "12");
        EXPECT_EQ(view.text(Element::FluxLabel), "3.5");
        EXPECT_TRUE(view.trayOnline);
        EXPECT_EQ(view.trayTooltip, "Used time: 12 min, Used traffic: 3.5 MiB");
        EXPECT_TRUE(view.alerts.empty());
        controller.reset();
    }
}

// ---- status refresh and logout --------------------------------------------------------------

TEST_F(ControllerTest, StatusRefreshRunsEveryIntervalAndNeverIntoALogout) {
    start();
    logIn();
    EXPECT_EQ(timer->pendingMs, 30000);
    ASSERT_TRUE(fire());
    EXPECT_EQ(engine->lastCall(), "status 10.0.0.1:80");
    ASSERT_TRUE(engine->answer(statusOk("13", "4.0")));
    EXPECT_EQ(view.text(Element::TimeLabel), "13");

    // A failed logout keeps the login and its refresh; the figures are asked again at once.
    controller->onLogout();
    settle();  // the logged-out mark lands before the request goes
    EXPECT_TRUE(view.loading);
    EXPECT_TRUE(ClientSettings(ss(dir.path())).loggedOutOnPurpose());
    EXPECT_FALSE(fire()) << "no status query may run into the logout";
    ASSERT_EQ(engine->calls.size(), 4);
    ASSERT_TRUE(engine->answer(failed(EngineOutcome::Kind::Logout, -101)));
    EXPECT_FALSE(view.loading);
    EXPECT_EQ(view.lastAlertMessage(), qL("TvClient_NetworkError"));
    EXPECT_TRUE(view.showsLoggedIn());
    EXPECT_FALSE(ClientSettings(ss(dir.path())).loggedOutOnPurpose());
    EXPECT_EQ(stored().gateway, "10.0.0.1:80");
    EXPECT_EQ(engine->lastCall(), "status 10.0.0.1:80");
    ASSERT_TRUE(engine->answer(statusOk()));

    // A logout that works ends the refresh and forgets the gateway, not the account.
    controller->onLogout();
    settle();  // the logged-out mark lands before the request goes
    ASSERT_TRUE(engine->answer(logoutOk()));
    EXPECT_TRUE(view.showsLoggedOut());
    EXPECT_FALSE(view.trayOnline);
    EXPECT_FALSE(fire());
    EXPECT_TRUE(engine->pending.empty());
    EXPECT_EQ(stored().gateway, "");
    EXPECT_EQ(stored().account, "alice");
    EXPECT_TRUE(ClientSettings(ss(dir.path())).loggedOutOnPurpose());
    EXPECT_EQ(controller->gateway(), "");
    // Remember is off: the password field is emptied.
    EXPECT_EQ(view.text(Element::PassField), "");
    EXPECT_EQ(view.text(Element::NameField), "alice");

    // The next login finds the gateway afresh.
    type("alice", "secret");
    controller->onLogin();
    EXPECT_EQ(engine->lastCall(), "login  alice secret");
}

TEST_F(ControllerTest, LogoutKeepsThePasswordFieldOnlyWhileRemembered) {
    for (bool remember : {false, true}) {
        SCOPED_TRACE(remember);
        ASSERT_TRUE(settings->setSwitch(ClientSettings::Switch::Remember, remember));
        start();
        logIn();
        controller->onLogout();
        settle();  // the logged-out mark lands before the request goes
        ASSERT_TRUE(engine->answer(logoutOk()));
        EXPECT_EQ(view.text(Element::PassField), remember ? "secret" : "");
        controller.reset();
    }
}

TEST_F(ControllerTest, RestorePathAskedOnceAtStartAndTheStatusDecides) {
    for (bool online : {true, false}) {
        SCOPED_TRACE(online);
        QTemporaryDir fresh;
        settings = std::make_unique<ClientSettings>(ss(fresh.path()));
        setSwitches(true, true, false);
        ASSERT_TRUE(settings->storeLogin("10.9.9.9:8080", "bob", "pw"));
        view = RecordingView();
        start();
        // A stored gateway is restored, never logged into again, even with sign-in on.
        EXPECT_TRUE(view.showsLoggedIn());
        EXPECT_FALSE(view.isEnabled(Element::RememberSwitch));
        EXPECT_FALSE(view.isEnabled(Element::SignSwitch));
        EXPECT_TRUE(view.isEnabled(Element::ReconnectSwitch));
        ASSERT_EQ(engine->calls, QStringList{"status 10.9.9.9:8080"});
        ASSERT_TRUE(engine->answer(online ? statusOk("7", "1.25") : statusLost()));
        if (online) {
            EXPECT_TRUE(view.showsLoggedIn());
            EXPECT_EQ(view.text(Element::TimeLabel), "7");
            EXPECT_TRUE(view.alerts.empty());
            EXPECT_EQ(timer->pendingMs, 30000);
        } else {
            EXPECT_TRUE(view.showsLoggedOut());
            EXPECT_EQ(view.text(Element::TimeLabel), "0");
            EXPECT_EQ(view.text(Element::FluxLabel), "0");
            ASSERT_EQ(view.alerts.size(), 1u);
            EXPECT_EQ(view.lastAlertMessage(), qL("TvClient_StatusError"));
            EXPECT_FALSE(fire());
            // The gateway stays, for the next login and the next start.
            EXPECT_EQ(ClientSettings(ss(fresh.path())).storedGateway(), "10.9.9.9:8080");
            type("bob", "pw");
            controller->onLogin();
            EXPECT_EQ(engine->lastCall(), "login 10.9.9.9:8080 bob pw");
        }
        controller.reset();
    }
}

TEST_F(ControllerTest, AutomaticSignInOnlyWithSignInOnAndBothFieldsFilled) {
    const struct {
        const char* name;
        bool remember, signIn;
        QString account, password;
        bool expectLogin;
    } cases[] = {
        {"sign-in on, both stored", true, true, "alice", "secret", true},
        {"sign-in off", true, false, "alice", "secret", false},
        {"no account stored", true, true, "", "secret", false},
        {"no password stored", true, true, "alice", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir fresh;
        settings = std::make_unique<ClientSettings>(ss(fresh.path()));
        setSwitches(c.remember, c.signIn, false);
        // A logout leaves the account and (with remember on) the password, not the gateway.
        ASSERT_TRUE(settings->storeLogin("10.0.0.1", ss(c.account), ss(c.password)));
        ASSERT_TRUE(settings->forgetGateway(true));
        view = RecordingView();
        start();
        EXPECT_EQ(view.text(Element::NameField), c.account);
        EXPECT_EQ(view.text(Element::PassField), c.password);
        EXPECT_EQ(view.isSwitchOn(Element::SignSwitch), c.signIn);
        EXPECT_EQ(view.isSwitchOn(Element::RememberSwitch), c.remember);
        if (c.expectLogin)
            EXPECT_EQ(engine->calls, QStringList{"login  alice secret"});
        else
            EXPECT_TRUE(engine->calls.isEmpty());
        EXPECT_TRUE(view.alerts.empty());
        controller.reset();
    }
}

TEST_F(ControllerTest, FirstStartShowsCaptionsAndTheEmptyLoggedOutScreen) {
    start();
    EXPECT_TRUE(view.showsLoggedOut());
    EXPECT_EQ(view.text(Element::VersionLabel), "Ver " TAVEX_BUILD_VERSION);
    EXPECT_EQ(view.text(Element::LoginButton), qL("Login"));
    EXPECT_EQ(view.text(Element::ReconnectLabel), qL("Reconnect Automatically"));
    EXPECT_EQ(view.placeholders[Element::NameField], qL("username"));
    EXPECT_EQ(view.placeholders[Element::PassField], qL("password"));
    EXPECT_EQ(view.text(Element::NameField), "");
    EXPECT_FALSE(view.isSwitchOn(Element::RememberSwitch));
    EXPECT_FALSE(view.isSwitchOn(Element::SignSwitch));
    EXPECT_TRUE(view.isEnabled(Element::RememberSwitch));
    EXPECT_TRUE(engine->calls.isEmpty());
    EXPECT_FALSE(fire());
    EXPECT_FALSE(view.trayOnline);
}

// ---- switches and fields --------------------------------------------------------------------

TEST_F(ControllerTest, SwitchRulesShownAndStored) {
    ASSERT_TRUE(settings->setSwitch(ClientSettings::Switch::Remember, true));
    ASSERT_TRUE(settings->storeLogin("", "alice", "secret"));
    start();
    const struct {
        Element sw;
        bool on;
        bool remember, signIn, reconnect, passwordKept;
        bool alert;
    } steps[] = {
        {Element::SignSwitch, true, true, true, false, true, false},
        {Element::ReconnectSwitch, true, true, true, true, true, false},
        // Remember off turns the others off and erases the stored password.
        {Element::RememberSwitch, false, false, false, false, false, false},
        // With no password stored and none accepted in this run, reconnect cannot work: the
        // switch stays off and says why, rather than pretend.
        {Element::ReconnectSwitch, true, false, false, false, false, true},
        {Element::RememberSwitch, true, true, false, false, false, false},
        {Element::ReconnectSwitch, false, true, false, false, false, false},
    };
    for (const auto& s : steps) {
        view.alerts.clear();
        SCOPED_TRACE(int(s.sw));
        auto action = s.sw == Element::SignSwitch ? &TavexClientWSViewController::signChanged
                      : s.sw == Element::RememberSwitch
                          ? &TavexClientWSViewController::rememberChanged
                          : &TavexClientWSViewController::reconnectChanged;
        view.flip(s.sw, s.on, [&] { (controller.get()->*action)(); });
        settle();
        const auto file = ClientSettings(ss(dir.path())).switches();
        EXPECT_EQ(file.remember, s.remember);
        EXPECT_EQ(file.signIn, s.signIn);
        EXPECT_EQ(file.reconnect, s.reconnect);
        EXPECT_EQ(view.isSwitchOn(Element::RememberSwitch), s.remember);
        EXPECT_EQ(view.isSwitchOn(Element::SignSwitch), s.signIn);
        EXPECT_EQ(view.isSwitchOn(Element::ReconnectSwitch), s.reconnect);
        EXPECT_EQ(ClientSettings::decode(SettingFileController(dir.path().toStdString())
                                             .readParamInSettingFile(ClientSettings::kPasswordKey))
                      .has_value(),
                  s.passwordKept);
        EXPECT_EQ(view.alerts.size(), s.alert ? 1u : 0u);
    }
}

TEST_F(ControllerTest, FieldsStopTakingTypingAt32Characters) {
    start();
    const struct {
        Element field;
        int position, length;
        QString replacement;
        bool accepted;
    } cases[] = {
        {Element::NameField, 31, 0, "a", true},
        {Element::NameField, 32, 0, "a", false},
        {Element::PassField, 32, 0, "a", false},
        {Element::PassField, 0, 32, QString(40, 'b'), true},  // a selection replaced from 0
        {Element::NameField, 40, 0, "", false},
        {Element::NameField, -1, 0, "a", false},
        {Element::NameField, 0, -3, "a", false},
        {Element::VersionLabel, 0, 0, "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(controller->textFieldShouldChange(c.field, c.position, c.length, c.replacement),
                  c.accepted);
    }
    EXPECT_TRUE(controller->textFieldShouldReturn(Element::PassField));
    EXPECT_EQ(view.focusTakenAway[Element::PassField], 1);
    controller->backgroundTap();
    EXPECT_EQ(view.focusTakenAway[Element::NameField], 1);
    EXPECT_EQ(view.focusTakenAway[Element::PassField], 2);
}

// ---- reconnect ------------------------------------------------------------------------------

TEST_F(ControllerTest, ReconnectLogsInAgainWithBackOffAndShowsTheStateInTheStatusLine) {
    setSwitches(true, false, true);
    start();
    logIn();
    ASSERT_TRUE(fire());
    ASSERT_TRUE(engine->answer(statusLost()));
    // No alert and no logged-out screen: a line and a notification.
    EXPECT_TRUE(view.alerts.empty());
    EXPECT_TRUE(view.showsLoggedIn());
    EXPECT_FALSE(view.trayOnline);
    EXPECT_FALSE(view.text(Element::StatusLine).isEmpty());
    ASSERT_EQ(view.notifications.size(), 1u);
    EXPECT_EQ(engine->lastCall(), "login 10.0.0.1:80 alice secret");

    // Each failure waits longer, and says so.
    for (int seconds : {30, 60, 120}) {
        SCOPED_TRACE(seconds);
        ASSERT_TRUE(engine->answer(failed(EngineOutcome::Kind::Login, -103)));
        EXPECT_EQ(timer->pendingMs, seconds * 1000);
        EXPECT_TRUE(view.text(Element::StatusLine).contains(QString::number(seconds)));
        ASSERT_TRUE(fire());
        EXPECT_EQ(engine->lastCall(), "login 10.0.0.1:80 alice secret");
    }
    EXPECT_TRUE(view.alerts.empty());
    ASSERT_TRUE(engine->answer(loginOk("10.0.0.1:80")));
    EXPECT_EQ(engine->lastCall(), "status 10.0.0.1:80");
    ASSERT_TRUE(engine->answer(statusOk("1", "0.1")));
    EXPECT_TRUE(view.trayOnline);
    EXPECT_EQ(view.text(Element::StatusLine), "");
    EXPECT_EQ(view.text(Element::TimeLabel), "1");
    EXPECT_EQ(view.notifications.size(), 2u) << "one when lost, one when back";
    EXPECT_EQ(analytics.events.size(), 2) << "the login again is reported like the first";
    EXPECT_EQ(timer->pendingMs, 30000);
    EXPECT_TRUE(view.alerts.empty());
}

// Reconnect turned on after a login made with remember off: the window keeps the password the
// gateway accepted in this run and stores it for the switch, so a lost login comes back.
TEST_F(ControllerTest, TheReconnectSwitchKeepsThePasswordTheGatewayAccepted) {
    start();
    logIn();
    EXPECT_FALSE(stored().password.has_value()) << "remember off: nothing kept at the login";
    view.flip(Element::ReconnectSwitch, true, [&] { controller->reconnectChanged(); });
    settle();
    EXPECT_TRUE(view.alerts.empty()) << view.lastAlertMessage().toStdString();
    EXPECT_TRUE(view.isSwitchOn(Element::ReconnectSwitch));
    EXPECT_EQ(stored().password, "secret");
    ASSERT_TRUE(fire());
    ASSERT_TRUE(engine->answer(statusLost()));
    EXPECT_EQ(engine->lastCall(), "login 10.0.0.1:80 alice secret");
}

// Reconnect on with no password kept anywhere (settings an older version left): the lost login
// is said at once and the logged-out screen shown; no "trying again" that makes no attempt.
TEST_F(ControllerTest, AReconnectWithoutAPasswordDoesNotPretend) {
    ASSERT_TRUE(settings->setSwitch(ClientSettings::Switch::Remember, true));
    ASSERT_TRUE(settings->storeLogin("10.0.0.1:80", "alice", ""));
    ASSERT_TRUE(settings->setSwitch(ClientSettings::Switch::Reconnect, true));
    start();
    ASSERT_EQ(engine->lastCall(), "status 10.0.0.1:80");
    ASSERT_TRUE(engine->answer(statusOk()));
    ASSERT_TRUE(fire());
    ASSERT_TRUE(engine->answer(statusLost()));
    EXPECT_FALSE(engine->lastCall().startsWith("login"));
    EXPECT_TRUE(view.showsLoggedOut());
    EXPECT_EQ(view.lastAlertMessage(), qL("Please enter your password"));
    EXPECT_FALSE(view.text(Element::StatusLine).contains("Trying again"));
    EXPECT_FALSE(fire()) << "nothing pending that would pretend to try";
}

// A login the gateway forgets at once is not made again at once, from the window either.
TEST_F(ControllerTest, TheWindowDoesNotStormAGatewayThatForgetsItsLogin) {
    setSwitches(true, false, true);
    start();
    type("alice", "secret");
    controller->onLogin();
    ASSERT_TRUE(engine->answer(loginOk("10.0.0.1:80")));
    ASSERT_TRUE(engine->answer(statusLost()));
    EXPECT_EQ(engine->calls.filter("login").size(), 1);
    EXPECT_EQ(timer->pendingMs, 30000);
    EXPECT_TRUE(view.text(Element::StatusLine).contains("30"))
        << view.text(Element::StatusLine).toStdString();
}

// Another process holds the settings file's lock: a switch flipped in the window returns at once
// (the write waits off the GUI thread), and lands when the lock is free.
TEST_F(ControllerTest, NoLockIsWaitedForOnTheGuiThread) {
    start();
    std::unique_ptr<PrivateFileLock> held = lockPrivateFile(settings->filePath());
    ASSERT_TRUE(held);
    QElapsedTimer took;
    took.start();
    view.flip(Element::RememberSwitch, true, [&] { controller->rememberChanged(); });
    // A bound well under the lock's wait: the flip did not wait for it.
    EXPECT_LT(took.elapsed(), kPrivateFileLockWaitMs / 5);
    EXPECT_TRUE(controller->session().writing());
    held.reset();
    settle();
    EXPECT_TRUE(ClientSettings(ss(dir.path())).switchOn(ClientSettings::Switch::Remember));
    EXPECT_TRUE(view.alerts.empty());
}

TEST_F(ControllerTest, ReconnectStopsWhenTheGatewayRefusesTheAccount) {
    setSwitches(true, false, true);
    start();
    logIn();
    ASSERT_TRUE(fire());
    ASSERT_TRUE(engine->answer(statusLost()));
    ASSERT_TRUE(engine->answer(failed(EngineOutcome::Kind::Login, -108)));
    EXPECT_TRUE(view.showsLoggedOut());
    ASSERT_EQ(view.alerts.size(), 1u);
    EXPECT_EQ(view.lastAlertMessage(), qL("TvClient_InvalidAccountOrPwd"));
    EXPECT_FALSE(fire());
    EXPECT_TRUE(engine->pending.empty());
    EXPECT_EQ(view.text(Element::StatusLine), "");
}

// The certificate step: the gateway's endpoint, both fingerprints as certificate tools show
// them, and "Trust the new certificate", which is never the default button.
void expectCertificateStep(const TavexView::Alert& alert, const QString& was, const QString& now) {
    EXPECT_EQ(alert.title, "Certificate changed");
    EXPECT_EQ(alert.icon, TavexView::Alert::Icon::Warning);
    EXPECT_EQ(alert.tag, TavexClientWSViewController::kCertificateAlertTag);
    EXPECT_EQ(alert.otherButtons, QStringList{"Trust the new certificate"});
    EXPECT_EQ(alert.defaultButton, 0);
    const QString message = QString(alert.message).replace("\n    ", ":");
    for (const QString& fp : {was, now})
        EXPECT_TRUE(message.contains(qs(GatewayCertificates::display(ss(fp)))))
            << alert.message.toStdString();
    EXPECT_TRUE(alert.message.contains("10.0.0.1:443"));
    EXPECT_FALSE(alert.message.contains("tavex forget-certificate")) << "no terminal needed";
}

// A changed certificate is told, in the notification and the status line, as plain text, both
// for the user's login and the reconnect; a strict refusal is the certificate step on the
// logged-out screen, and the reconnect gives up on it.
TEST_F(ControllerTest, ChangedCertificateIsToldAndAStrictRefusalIsAnAlert) {
    const QString was = QString(64, 'a'), now = QString(64, 'b');
    auto changed = [&](EngineOutcome o) {
        o.certificateSha256 = ss(now);
        o.certificateEndpoint = "10.0.0.1:443";
        o.certificateChanged = true;
        o.previousCertificateSha256 = ss(was);
        return o;
    };
    const QString warning =
        qs(GatewayCertificates::changedWarning("10.0.0.1:443", ss(was), ss(now)));
    setSwitches(true, false, true);
    start();
    type("alice", "secret");
    controller->onLogin();
    ASSERT_TRUE(engine->answer(changed(loginOk("10.0.0.1:80"))));
    ASSERT_TRUE(engine->answer(statusOk()));
    EXPECT_TRUE(view.showsLoggedIn());
    EXPECT_TRUE(view.alerts.empty());
    ASSERT_EQ(view.notifications.size(), 1u);
    EXPECT_EQ(view.notifications[0].message, warning);
    EXPECT_EQ(view.text(Element::StatusLine), warning);

    // Lost, logged in again by the keep-alive with yet another certificate: told again.
    ASSERT_TRUE(fire());
    ASSERT_TRUE(engine->answer(statusLost()));
    ASSERT_TRUE(engine->answer(changed(loginOk("10.0.0.1:80"))));
    EXPECT_EQ(view.notifications.back().message, warning);
    EXPECT_EQ(view.text(Element::StatusLine), warning);
    ASSERT_TRUE(engine->answer(statusOk()));

    // Strict: the reconnect is refused, the login screen comes back with the reason.
    EngineOutcome refused = changed(failed(EngineOutcome::Kind::Login, -131));
    refused.message = GatewayCertificates::refusalMessage("10.0.0.1:443", ss(was), ss(now));
    refused.certificateRefused = true;
    ASSERT_TRUE(fire());
    ASSERT_TRUE(engine->answer(statusLost()));
    ASSERT_TRUE(engine->answer(refused));
    EXPECT_TRUE(view.showsLoggedOut());
    ASSERT_EQ(view.alerts.size(), 1u);
    expectCertificateStep(view.alerts[0].alert, was, now);
    EXPECT_TRUE(view.text(Element::ProblemLine).contains("10.0.0.1:443"));
    EXPECT_FALSE(fire());

    // The user's own login, refused the same way.
    view.alerts.clear();
    const size_t told = view.notifications.size();
    controller->onLogin();
    ASSERT_TRUE(engine->answer(refused));
    EXPECT_TRUE(view.showsLoggedOut());
    ASSERT_EQ(view.alerts.size(), 1u);
    expectCertificateStep(view.alerts[0].alert, was, now);
    EXPECT_EQ(view.notifications.size(), told) << "the alert says it";

    // With the check turned off, a changed certificate is told also when the login then fails.
    view.alerts.clear();
    controller->onLogin();
    ASSERT_TRUE(engine->answer(changed(failed(EngineOutcome::Kind::Login, -108))));
    ASSERT_EQ(view.notifications.size(), told + 1);
    EXPECT_EQ(view.notifications.back().message, warning);
}

// Trusting the new certificate does what `tavex forget-certificate` does, then logs in; the
// default button sends nothing and forgets nothing.
TEST_F(ControllerTest, TrustingTheNewCertificateForgetsTheOldOneThenLogsIn) {
    const QString was = QString(64, 'a'), now = QString(64, 'b');
    start();
    GatewayCertificates::Seen seen;
    ASSERT_TRUE(controller->session().certificates().remember("10.0.0.1:443", ss(was), seen));
    EngineOutcome refused = failed(EngineOutcome::Kind::Login, -131);
    refused.certificateSha256 = ss(now);
    refused.certificateEndpoint = "10.0.0.1:443";
    refused.certificateChanged = true;
    refused.certificateRefused = true;
    refused.previousCertificateSha256 = ss(was);
    auto remembered = [&] {
        const ClientSettings settings(ss(dir.path()));
        return GatewayCertificates(settings.filePath(), [] { return true; })
            .fingerprint("10.0.0.1:443");
    };

    type("alice", "secret");
    controller->onLogin();
    ASSERT_TRUE(engine->answer(refused));
    ASSERT_EQ(view.alerts.size(), 1u);
    expectCertificateStep(view.alerts[0].alert, was, now);
    view.pressAlertButton(0);
    EXPECT_EQ(engine->calls.size(), 1) << "the safe choice sends nothing";
    EXPECT_EQ(remembered(), ss(was));

    controller->onLogin();
    ASSERT_TRUE(engine->answer(refused));
    view.pressAlertButton(TavexClientWSViewController::kTrustCertificateButton);
    EXPECT_EQ(remembered(), std::nullopt);
    ASSERT_EQ(engine->calls.size(), 3);
    EXPECT_TRUE(engine->lastCall().startsWith("login ")) << engine->lastCall().toStdString();
    EXPECT_TRUE(view.loading);
    ASSERT_TRUE(engine->answer(loginOk("10.0.0.1:80")));
    ASSERT_TRUE(engine->answer(statusOk()));
    EXPECT_TRUE(view.showsLoggedIn());
    EXPECT_EQ(view.text(Element::ProblemLine), "") << "a success clears the problem";
}

// The last problem stays on either screen, with the engine's detail, until the next success: a
// failed login until a login, a lost login until the next status answer.
TEST_F(ControllerTest, TheLastProblemStaysWithItsDetailUntilTheNextSuccess) {
    setSwitches(true, false, true);
    start();
    type("alice", "secret");
    controller->onLogin();
    EngineOutcome refused = failed(EngineOutcome::Kind::Login, -108);
    refused.detail = "login at 10.0.0.1:443: the gateway answered 200";
    ASSERT_TRUE(engine->answer(refused));
    view.alerts.clear();  // the user closes the alert
    const QString problem = view.text(Element::ProblemLine);
    EXPECT_TRUE(problem.startsWith(QLocale().toString(QTime(15, 9), QLocale::ShortFormat)))
        << problem.toStdString();
    EXPECT_TRUE(problem.contains(qL("TvClient_InvalidAccountOrPwd")));
    EXPECT_TRUE(problem.endsWith("\n" + qs(refused.detail))) << problem.toStdString();

    clock = clock.addSecs(60);
    logIn();
    EXPECT_EQ(view.text(Element::ProblemLine), "");

    // Lost: the problem shows while the keep-alive logs in again, and goes with its first answer.
    ASSERT_TRUE(fire());
    EngineOutcome lost = statusLost();
    lost.detail = "status at 10.0.0.1:80: connection refused";
    ASSERT_TRUE(engine->answer(lost));
    EXPECT_TRUE(view.text(Element::ProblemLine).contains(qL("TvClient_StatusError")));
    EXPECT_TRUE(view.text(Element::ProblemLine).contains(qs(lost.detail)));
    ASSERT_TRUE(engine->answer(loginOk("10.0.0.1:80")));
    EXPECT_FALSE(view.text(Element::ProblemLine).isEmpty()) << "not until the figures come";
    ASSERT_TRUE(engine->answer(statusOk()));
    EXPECT_EQ(view.text(Element::ProblemLine), "");
}

// The logged-in screen says whose login it is, where, and since when: from the gateway's used
// minutes where it gives them, in local time with the length of the login. A greyed switch says
// why it is greyed.
TEST_F(ControllerTest, TheLoggedInScreenShowsAccountGatewayAndSinceWhen) {
    start();
    type("alice", "secret");
    controller->onLogin();
    ASSERT_TRUE(engine->answer(loginOk("10.0.0.1:80")));
    EXPECT_EQ(view.text(Element::AccountValue), "alice");
    EXPECT_EQ(view.text(Element::GatewayValue), "10.0.0.1:80");
    auto at = [](int h, int m) { return QLocale().toString(QTime(h, m), QLocale::ShortFormat); };
    EXPECT_EQ(view.text(Element::SinceValue), at(15, 9) + " (for 0 min)");
    EXPECT_FALSE(view.hints[Element::RememberSwitch].isEmpty());
    EXPECT_FALSE(view.hints[Element::SignSwitch].isEmpty());
    // The gateway counts 75 minutes (the account was online before): it is believed.
    ASSERT_TRUE(engine->answer(statusOk("75", "3.5")));
    EXPECT_EQ(view.text(Element::SinceValue), at(13, 54) + " (for 1 h 15 min)");
    // A time the gateway does not give as a count keeps what is known.
    clock = clock.addSecs(30 * 60);
    ASSERT_TRUE(fire());
    EngineOutcome odd = statusOk("1:45", "4");
    odd.timeIsCount = false;
    ASSERT_TRUE(engine->answer(odd));
    EXPECT_EQ(view.text(Element::SinceValue), at(13, 54) + " (for 1 h 45 min)");

    controller->onLogout();
    settle();
    ASSERT_TRUE(engine->answer(logoutOk()));
    EXPECT_TRUE(view.hints[Element::RememberSwitch].isEmpty());
}

// The chart's data: each status answer of this login is a sample (a figure that is not a count
// is absent), a new login starts afresh; the day's readings grow by what each answer adds, a
// count that starts again counts from nothing, and they are kept on disk for the last days.
TEST_F(ControllerTest, TheChartIsDrawnFromTheStatusAnswersAndTheDaysAreKept) {
    using Sample = TavexView::UsageSample;
    setSwitches(true, false, true);
    start();
    type("alice", "secret");
    controller->onLogin();
    ASSERT_TRUE(engine->answer(loginOk("10.0.0.1:80")));
    EXPECT_TRUE(view.sessionUsage.isEmpty());
    const qint64 t0 = clock.toMSecsSinceEpoch();
    ASSERT_TRUE(engine->answer(statusOk("0", "0.000")));
    const struct {
        QString time, flow;
        bool timeIsCount;
        Sample expected;
    } ticks[] = {
        {"1", "2.500", true, {t0 + 30000, 1, 2.5}},
        {"1:30", "4.000", false, {t0 + 60000, -1, 4}},
        {"2", "6.000", true, {t0 + 90000, 2, 6}},
    };
    QList<Sample> expected{{t0, 0, 0}};
    for (const auto& t : ticks) {
        clock = clock.addSecs(30);
        ASSERT_TRUE(fire());
        EngineOutcome o = statusOk(t.time, t.flow);
        o.timeIsCount = t.timeIsCount;
        ASSERT_TRUE(engine->answer(o));
        expected << t.expected;
    }
    EXPECT_EQ(view.sessionUsage, expected);
    ASSERT_FALSE(view.dailyUsage.isEmpty());
    EXPECT_EQ(view.dailyUsage.size(), TavexClientWSViewController::kChartDays);
    EXPECT_EQ(view.dailyUsage.back().date, "2026-03-14");
    EXPECT_DOUBLE_EQ(view.dailyUsage.back().minutes, 2);
    EXPECT_DOUBLE_EQ(view.dailyUsage.back().mebibytes, 6);

    // Lost and logged in again: the gateway counts from nothing, and so does the chart.
    ASSERT_TRUE(fire());
    ASSERT_TRUE(engine->answer(statusLost()));
    ASSERT_TRUE(engine->answer(loginOk("10.0.0.1:80")));
    EXPECT_TRUE(view.sessionUsage.isEmpty());
    clock = clock.addSecs(30);
    ASSERT_TRUE(engine->answer(statusOk("1", "1.500")));
    EXPECT_EQ(view.sessionUsage.size(), 1);
    EXPECT_DOUBLE_EQ(view.dailyUsage.back().minutes, 3);
    EXPECT_DOUBLE_EQ(view.dailyUsage.back().mebibytes, 7.5);

    // Read back by another reader (what `tavex usage` does).
    UsageReadings file(QFile::encodeName(dir.filePath(UsageReadings::kFileName)).toStdString(),
                       1000);
    const auto days = file.lastDays("2026-03-14", 2);
    ASSERT_TRUE(days.has_value()) << file.error();
    EXPECT_EQ(*days,
              (std::vector<UsageReadings::Day>{{"2026-03-13", 0, 0}, {"2026-03-14", 3, 7.5}}));
}

// The settings view follows the settings file: a switch set in a terminal shows at once, one
// flipped in the view is written, and the view says where the files are.
TEST_F(ControllerTest, TheSettingsViewFollowsTheSettingsFile) {
    start();
    EXPECT_TRUE(view.isSwitchOn(Element::StrictCertificateSwitch));
    EXPECT_TRUE(view.text(Element::FilesLabel).contains(qs(settings->filePath())));
    EXPECT_TRUE(view.text(Element::FilesLabel).contains(UsageReadings::kFileName));
    ASSERT_TRUE(
        ClientSettings(ss(dir.path())).setSwitch(ClientSettings::Switch::StrictCertificate, false));
    controller->settingsChanged();
    EXPECT_FALSE(view.isSwitchOn(Element::StrictCertificateSwitch));
    view.flip(Element::StrictCertificateSwitch, true,
              [&] { controller->strictCertificateChanged(); });
    settle();
    EXPECT_TRUE(ClientSettings(ss(dir.path())).switchOn(ClientSettings::Switch::StrictCertificate));
    EXPECT_TRUE(view.alerts.empty());
}

// The desktop hears what the user did not do: a lost login, and the reconnect giving up on a
// refusal; the user's own login takes back what no longer holds, and their logout says nothing.
TEST_F(ControllerTest, NoticesTellWhatTheUserDidNotDo) {
    using Notice = TavexView::Notice;
    auto kinds = [&] {
        std::vector<Notice> out;
        for (const auto& n : view.notifications) out.push_back(n.notice);
        return out;
    };
    setSwitches(true, false, true);
    start();
    logIn();
    EXPECT_TRUE(kinds().empty());
    ASSERT_TRUE(fire());
    ASSERT_TRUE(engine->answer(statusLost()));
    EXPECT_EQ(kinds(), std::vector<Notice>{Notice::LoginLost});
    ASSERT_EQ(engine->lastCall(), "login 10.0.0.1:80 alice secret");
    ASSERT_TRUE(engine->answer(failed(EngineOutcome::Kind::Login, -112)));  // the account refused
    EXPECT_TRUE(view.showsLoggedOut());
    EXPECT_EQ(kinds(), (std::vector<Notice>{Notice::LoginLost, Notice::ReconnectGivenUp}));

    view.withdrawn.clear();
    logIn();
    EXPECT_EQ(view.withdrawn, (std::vector<Notice>{Notice::LoginLost, Notice::ReconnectGivenUp}));
    controller->onLogout();
    settle();
    ASSERT_TRUE(engine->answer(logoutOk()));
    EXPECT_TRUE(view.showsLoggedOut());
    EXPECT_EQ(kinds().size(), 2u);
}

TEST_F(ControllerTest, LostLoginWithReconnectOffShowsTheStatusErrorOnce) {
    start();
    logIn();
    ASSERT_TRUE(fire());
    ASSERT_TRUE(engine->answer(statusLost()));
    EXPECT_TRUE(view.showsLoggedOut());
    ASSERT_EQ(view.alerts.size(), 1u);
    EXPECT_EQ(view.lastAlertMessage(), qL("TvClient_StatusError"));
    EXPECT_EQ(view.text(Element::TimeLabel), "0");
    EXPECT_FALSE(fire());
    EXPECT_TRUE(engine->pending.empty()) << "no login behind the user's back";
    EXPECT_EQ(stored().gateway, "10.0.0.1:80");
}

TEST_F(ControllerTest, NetworkChangeChecksTheLoginSoon) {
    start();
    controller->networkChanged();  // logged out: nothing to check
    EXPECT_FALSE(fire());
    logIn();
    controller->networkChanged();
    EXPECT_EQ(timer->pendingMs, KeepAlive::kNetworkSettleMs);
    ASSERT_TRUE(fire());
    EXPECT_EQ(engine->lastCall(), "status 10.0.0.1:80");
}

TEST_F(ControllerTest, LogoutMadeElsewhereShowsTheLoggedOutScreenWithoutAlert) {
    start();
    logIn();
    // The command line logs out on purpose while the window runs.
    ClientSettings other(ss(dir.path()));
    ASSERT_TRUE(other.setLoggedOutOnPurpose(true));
    ASSERT_TRUE(other.forgetGateway(true));
    ASSERT_TRUE(fire());
    ASSERT_TRUE(engine->answer(statusLost()));
    EXPECT_TRUE(view.showsLoggedOut());
    EXPECT_TRUE(view.alerts.empty());
    EXPECT_FALSE(view.trayOnline);

    // A login made here is kept alive again, its figures asked at once.
    type("alice", "secret");
    controller->onLogin();
    EXPECT_EQ(engine->lastCall(), "login  alice secret");
    ASSERT_TRUE(engine->answer(loginOk("10.0.0.2:80")));
    EXPECT_EQ(engine->lastCall(), "status 10.0.0.2:80");
    ASSERT_TRUE(engine->answer(statusOk("2", "0.5")));
    EXPECT_EQ(view.text(Element::TimeLabel), "2");
    EXPECT_EQ(timer->pendingMs, 30000);
    EXPECT_FALSE(ClientSettings(ss(dir.path())).loggedOutOnPurpose());
}

// ---- failed writes --------------------------------------------------------------------------

TEST_F(ControllerTest, FailedSettingsWritesAreShownWithThePathAndReason) {
    start();
    // A folder where the settings file should be: every write fails.
    ASSERT_TRUE(QDir(dir.path()).mkdir("TavexConfig"));
    const QString path = dir.path() + "/TavexConfig";

    view.flip(Element::RememberSwitch, true, [&] { controller->rememberChanged(); });
    settle();
    ASSERT_EQ(view.alerts.size(), 1u);
    EXPECT_TRUE(view.lastAlertMessage().contains(path)) << view.lastAlertMessage().toStdString();
    // The switch shows what is stored, not what could not be.
    EXPECT_FALSE(view.isSwitchOn(Element::RememberSwitch));

    // The gateway keeps the login: the screen says so, and the alert says what was not saved.
    type("alice", "secret");
    controller->onLogin();
    ASSERT_TRUE(engine->answer(loginOk("10.0.0.1:80")));
    EXPECT_TRUE(view.showsLoggedIn());
    ASSERT_EQ(view.alerts.size(), 2u);
    EXPECT_TRUE(view.lastAlertMessage().contains(path));
    ASSERT_TRUE(engine->answer(statusOk()));

    // A logout whose mark cannot be written still goes to the gateway: a full or read-only
    // folder must not keep the user logged in. The alert then says what was not saved.
    controller->onLogout();
    settle();  // the logged-out mark was tried before the request goes
    ASSERT_EQ(engine->lastCall(), "logout 10.0.0.1:80");
    ASSERT_TRUE(engine->answer(logoutOk()));
    EXPECT_TRUE(view.showsLoggedOut());
    EXPECT_EQ(view.alerts.size(), 3u);
    EXPECT_TRUE(view.lastAlertMessage().contains(path));
}

// ---- lifetime and the delegate --------------------------------------------------------------

TEST_F(ControllerTest, DestroyingStopsTheRefreshBeforeTheEngine) {
    start();
    logIn();
    ASSERT_EQ(timer->pendingMs, 30000);
    controller.reset();
    EXPECT_EQ(teardown, (std::vector<std::string>{"timer", "engine"}));
}

TEST_F(ControllerTest, DelegateReportsTheLaunchOnceThenSetsUpTheScreen) {
    for (bool handler : {true, false}) {
        SCOPED_TRACE(handler);
        view = RecordingView();
        analytics = RecordingAnalytics();
        if (handler) view.openableUrls << TavexClientWSAppDelegate::alipassUrl();
        make();
        int quitStatus = -1;
        TavexClientWSAppDelegate delegate(view, std::move(controller), analytics,
                                          [&](int status) { quitStatus = status; });
        EXPECT_TRUE(delegate.didFinishLaunching());
        EXPECT_TRUE(delegate.didFinishLaunching());
        EXPECT_EQ(analytics.started, QStringList{TavexClientWSAppDelegate::kAnalyticsKey});
        EXPECT_EQ(view.askedUrls, QStringList{"alipass://"});
        ASSERT_EQ(analytics.events.size(), 1);
        EXPECT_EQ(analytics.events[0].first, "Event_Client_Info");
        EXPECT_EQ(analytics.events[0].second,
                  (QMap<QString, QString>{{"alipass", handler ? "YES" : "NO"}}));
        EXPECT_EQ(view.text(Element::VersionLabel), "Ver " TAVEX_BUILD_VERSION);
        EXPECT_TRUE(view.showsLoggedOut());

        delegate.exitApplication();
        EXPECT_EQ(quitStatus, -1) << "the process ends only after the animation";
        ASSERT_TRUE(view.exitFinished);
        view.exitFinished();
        EXPECT_EQ(quitStatus, 0);
    }
}

// ---- version check and update prompt ---------------------------------------------------------

// The controller against the simulator's push service: the exchange runs on the event loop, the
// prompt is posted to the view's main queue.
class UpdatePromptTest : public ControllerTest {
  protected:
    void SetUp() override {
        // Not a first start: an account was stored before (a first start's prompt waits for the
        // login, see FirstStartKeepsTheLoginFormUncovered).
        ASSERT_TRUE(settings->storeLogin(std::string(), "alice", std::string()));
        std::string error;
        ASSERT_TRUE(sim.start(error)) << error;
        sim.updateScenario([](tavexsim::Scenario& s) {
            s.push.accountId = UpdateManager::serviceAccountId();
            s.push.version = "2.0";
            s.push.packageUrl = "http://127.0.0.1/tavex-2.0.tar.gz";
            s.push.description = "<b>Faster</b>\nreconnects";
        });
        pushUrl = QStringLiteral("http://127.0.0.1:%1/").arg(sim.ports().push);
    }
    static bool spinUntil(const std::function<bool()>& done, int ms = 5000) {
        return testutil::spinUntil(done, ms);
    }
    size_t pushRequests() const { return sim.records(tavexsim::Service::Push).size(); }
    // Waits for the prompt and returns it (null when none came).
    const RecordingView::ShownAlert* prompt() {
        spinUntil([&] { return !view.posted.empty(); });
        view.runPosted();
        for (const auto& a : view.alerts)
            if (a.alert.tag == TavexClientWSViewController::kUpdateAlertTag) return &a;
        return nullptr;
    }
    // Starts a new window as the application does; its exit status goes to quitStatus.
    std::unique_ptr<TavexClientWSAppDelegate> launch() {
        view = RecordingView();
        make();
        quitStatus = -1;
        auto delegate = std::make_unique<TavexClientWSAppDelegate>(
            view, std::move(controller), analytics, [this](int status) { quitStatus = status; });
        delegate->didFinishLaunching();
        return delegate;
    }
    // Waits for `n` exchanges (two requests each) to have reached the service.
    void waitForExchanges(size_t n) {
        ASSERT_TRUE(spinUntil([&] { return pushRequests() >= 2 * n; })) << pushRequests();
        spinUntil([] { return false; }, 50);  // the reply reaches the controller
        view.runPosted();
    }

    tavexsim::PortalSim sim;
    int quitStatus = -1;
};

TEST_F(UpdatePromptTest, ACompulsoryOfferOpensThePackageOrEndsTheApplication) {
    sim.updateScenario([](tavexsim::Scenario& s) { s.push.force = true; });
    for (int button : {TavexClientWSViewController::kUpdateNowButton,
                       TavexClientWSViewController::kUpdateLaterButton}) {
        SCOPED_TRACE(button);
        const auto delegate = launch();
        const auto* shown = prompt();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->alert.title, "2.0" + qL("UpdateAppTitle"));
        EXPECT_EQ(shown->alert.message, "<b>Faster</b>\nreconnects");
        EXPECT_EQ(shown->alert.cancelButton, qL("UpdateAppLater"));
        // No way to ignore a compulsory upgrade.
        EXPECT_EQ(shown->alert.otherButtons, QStringList{qL("UpdateAppNow")});
        view.pressAlertButton(button);
        if (button == TavexClientWSViewController::kUpdateNowButton) {
            EXPECT_EQ(view.openedUrls, QStringList{"http://127.0.0.1/tavex-2.0.tar.gz"});
            EXPECT_FALSE(view.exitFinished) << "the client keeps running";
        } else {
            EXPECT_TRUE(view.openedUrls.isEmpty());
            ASSERT_TRUE(view.exitFinished);
            view.exitFinished();
            EXPECT_EQ(quitStatus, 0);
        }
    }
}

// The push service (or whoever answers in its place on a plain-HTTP network) names the package:
// an address that is not an http(s) URL with a host is shown as text, never opened, and a
// compulsory upgrade pointing there is not enforced by closing the prompt.
TEST_F(UpdatePromptTest, AnAddressThatMayNotBeOpenedIsShownAsTextAndNeverOpened) {
    const char* const urls[] = {
        "file:///etc/passwd",
        "javascript:alert(1)",
        "mailto:?attach=/home/user/.ssh/id_rsa",
        "smb://10.0.0.1/share",
        "x-custom-handler://run?cmd=rm",
        "http://",
        "http://vendor.example.com@attacker.example/tavex.tar.gz",
    };
    int offered = 0;
    for (const char* url : urls) {
        for (int button : {0, 1}) {
            SCOPED_TRACE(std::string(url) + ", button " + std::to_string(button));
            // A version of its own each time: an ignored one is not offered again.
            const std::string version = "2.0." + std::to_string(++offered);
            sim.updateScenario([&](tavexsim::Scenario& s) {
                s.push.force = true;
                s.push.packageUrl = url;
                s.push.version = version;
            });
            const auto delegate = launch();
            const auto* shown = prompt();
            ASSERT_NE(shown, nullptr);
            EXPECT_TRUE(shown->alert.message.startsWith("<b>Faster</b>\nreconnects\n\n"));
            EXPECT_TRUE(shown->alert.message.endsWith(QString::fromLatin1(url)))
                << shown->alert.message.toStdString();
            // Not compulsory any more, so it may be ignored; there is nothing to open.
            EXPECT_EQ(shown->alert.otherButtons, QStringList{qL("UpdateAppIgnore")});
            view.pressAlertButton(button);
            EXPECT_TRUE(view.openedUrls.isEmpty());
            EXPECT_FALSE(view.exitFinished) << "the client keeps running";
            EXPECT_EQ(quitStatus, -1);
        }
    }
}

TEST_F(UpdatePromptTest, AnOrdinaryOfferIsAskedOnceAndEachButtonDoesItsOwnThing) {
    for (int button : {TavexClientWSViewController::kUpdateLaterButton,
                       TavexClientWSViewController::kUpdateNowButton,
                       TavexClientWSViewController::kUpdateIgnoreButton}) {
        SCOPED_TRACE(button);
        view = RecordingView();
        sim.clearRecords();
        start();
        const auto* shown = prompt();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->alert.otherButtons,
                  (QStringList{qL("UpdateAppNow"), qL("UpdateAppIgnore")}));
        view.pressAlertButton(button);
        EXPECT_EQ(view.exitFinished, nullptr);
        EXPECT_EQ(view.alerts.size(), 1u) << "nothing else is shown";
        EXPECT_EQ(view.openedUrls.size(),
                  button == TavexClientWSViewController::kUpdateNowButton ? 1 : 0);
        // After an offer, a successful login asks no more.
        logIn();
        spinUntil([] { return false; }, 100);
        EXPECT_EQ(pushRequests(), 2u);
        controller->onLogout();
        settle();  // the logged-out mark lands before the request goes
        ASSERT_TRUE(engine->answer(logoutOk()));
        controller.reset();
    }
    // The ignored version is not offered in the next run; the others still are.
    view = RecordingView();
    sim.clearRecords();
    start();
    waitForExchanges(1);
    EXPECT_TRUE(view.alerts.empty());
    controller.reset();
    sim.updateScenario([](tavexsim::Scenario& s) { s.push.version = "2.0.1"; });
    offerIgnoreVersion = false;
    start();
    const auto* shown = prompt();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->alert.otherButtons, QStringList{qL("UpdateAppNow")});
}

TEST_F(UpdatePromptTest, WithoutAnOfferEachSuccessfulLoginAsksAgain) {
    // A whole string moved in: GCC 12 at -O3 sees a false overlap in assigning a short literal.
    sim.updateScenario([](tavexsim::Scenario& s) { s.push.registerRet = std::string("1"); });
    start();
    waitForExchanges(1);
    for (size_t exchanges = 2; exchanges <= 3; ++exchanges) {
        logIn();
        waitForExchanges(exchanges);
        EXPECT_EQ(pushRequests(), 2 * exchanges);
        controller->onLogout();
        settle();  // the logged-out mark lands before the request goes
        ASSERT_TRUE(engine->answer(logoutOk()));
    }
    EXPECT_TRUE(view.alerts.empty());
    for (const auto& r : sim.records(tavexsim::Service::Push)) EXPECT_EQ(r.verdict, "ok");
}

TEST_F(UpdatePromptTest, AFailedIgnoreIsReported) {
    start();
    ASSERT_NE(prompt(), nullptr);
    // A file where the folder belongs: nothing can be written there, even by root.
    const QString folder = dir.filePath("Documents/UpdateVersion");
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(dir.filePath("Documents")));
    {
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)) << blocker.errorString().toStdString();
    }
    view.pressAlertButton(TavexClientWSViewController::kUpdateIgnoreButton);
    ASSERT_EQ(view.alerts.size(), 2u);
    EXPECT_EQ(view.alerts.back().alert.title, "Settings not saved");
    EXPECT_TRUE(view.lastAlertMessage().contains(folder)) << view.lastAlertMessage().toStdString();
}

// At the first start (nothing stored) the offer does not cover the login form: the status line
// says it is coming, and it is asked right after the login, with "Later" as the default button.
TEST_F(UpdatePromptTest, AtTheFirstStartNothingCoversTheLoginForm) {
    ASSERT_TRUE(QFile::remove(qs(settings->filePath())));
    start();
    waitForExchanges(1);
    EXPECT_TRUE(view.alerts.empty());
    EXPECT_TRUE(view.text(Element::StatusLine).contains("2.0"))
        << view.text(Element::StatusLine).toStdString();
    logIn();
    ASSERT_EQ(view.alerts.size(), 1u);
    EXPECT_EQ(view.alerts[0].alert.tag, TavexClientWSViewController::kUpdateAlertTag);
    EXPECT_EQ(view.alerts[0].alert.defaultButton, 0);
    EXPECT_EQ(view.alerts[0].alert.cancelButton, qL("UpdateAppLater"));
    EXPECT_EQ(view.alerts[0].alert.icon, TavexView::Alert::Icon::Question);
    view.pressAlertButton(TavexClientWSViewController::kUpdateLaterButton);
    EXPECT_TRUE(view.openedUrls.isEmpty());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The client layer delivers results on this thread's Qt loop.
    tavex::QtEventLoop::useForThisThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
