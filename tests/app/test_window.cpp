// The real window under the offscreen platform, driven with QTest against the portal simulator
// in this process: the login and logout a user makes, the plain-text rule, the loading overlay
// and closing the window. Run with `--screenshots DIR` it renders each state into PNG files
// instead (scripts/screenshots).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <functional>
#include <memory>

#include "Analytics.h"
#include "ClientSettings.h"
#include "CoreDumpProbe.h"
#include "EngineWorker.h"
#include "LoadingOverlay.h"
#include "Localization.h"
#include "PortalSim.h"
#include "QtEventLoop.h"
#include "QtStringTables.h"
#include "QtText.h"
#include "SettingsView.h"
#include "SimEngineConfig.h"
#include "WindowSession.h"
#include "TavexAuth.h"
#include "TavexClientWSViewController.h"
#include "TavexMainWindow.h"
#include "TavexTray.h"
#include "ToggleSwitch.h"
#include "UpdateManager.h"
#include "UsageChart.h"
#include "UsageReadings.h"

using tavex::TavexMainWindow;
using E = tavex::TavexView::Element;
using tavexsim::LoginAnswer;

namespace {

constexpr int kGenerousMs = 20000;  // only to end a hang; never a speed check

class NoAnalytics : public tavex::Analytics {
  public:
    void start(const QString&) override {}
    void event(const QString&, const QMap<QString, QString>&) override {}
};

// One window with its controller against a fresh simulator and a throw-away data folder.
class WindowRig {
  public:
    // `versionCheck`: the controller asks the simulator's push service, which offers a version.
    bool start(std::string& error, bool versionCheck = false) {
        if (!dir.isValid()) {
            error = "no temporary folder";
            return false;
        }
        if (!sim.start(error)) return false;
        sim.putAccount({"alice", "secret", LoginAnswer{}});
        sim.putAccount({"hostile", "secret",
                        LoginAnswer::result("01", "<a href='x'>link</a><img src=x>\x07 ok")});
        settings = std::make_unique<tavex::ClientSettings>(dir.path().toStdString());
        TavexMainWindow::Options options;
        options.dataDir = dir.path();
        options.tray = false;
        window = std::make_unique<TavexMainWindow>(options);
        tavex::SessionConfig config = testutil::windowSessionFor(dir.path().toStdString(), sim);
        if (versionCheck) {
            // Not a first start (whose offer waits for the login): an account was stored.
            if (tavex::ClientSettings(dir.path().toStdString())
                    .storedAccount()
                    .value_or(std::string())
                    .empty() &&
                !tavex::ClientSettings(dir.path().toStdString())
                     .storeLogin(std::string(), "alice", std::string())) {
                error = "the account could not be stored";
                return false;
            }
            sim.updateScenario([](tavexsim::Scenario& s) {
                s.push.accountId = tavex::UpdateManager::serviceAccountId();
                s.push.description = "Reconnects by itself after the gateway drops the session.";
            });
            config.pushUrl = "http://127.0.0.1:" + std::to_string(sim.ports().push) + "/";
            config.documentsDir = dir.filePath("Documents").toStdString();
            config.companionInstalled = [] { return false; };
        }
        tavex::TavexClientWSViewController::Options controllerOptions;
        controllerOptions.now = now;
        controller = std::make_unique<tavex::TavexClientWSViewController>(
            *window, std::make_unique<tavex::Session>(std::move(config)), analytics,
            controllerOptions);
        window->setActions(TavexMainWindow::actionsFor(*controller));
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) {
            error = "the window was not shown";
            return false;
        }
        controller->viewDidLoad();
        return true;
    }
    ~WindowRig() {
        if (window) window->setActions({});
        controller.reset();
    }

    template <typename T>
    T* get(E element) const {
        return qobject_cast<T*>(window->widget(element));
    }
    QLabel* label(E element) const { return get<QLabel>(element); }

    void typeLogin(const QString& account, const QString& password) {
        QLineEdit* name = get<QLineEdit>(E::NameField);
        QLineEdit* pass = get<QLineEdit>(E::PassField);
        name->clear();
        pass->clear();
        window->setText(E::NameField, QString());
        window->setText(E::PassField, QString());
        QTest::keyClicks(name, account);
        QTest::keyClicks(pass, password);
    }
    // The alert on screen, once one is.
    QMessageBox* waitForAlert() const {
        QMessageBox* box = nullptr;
        const bool shown = QTest::qWaitFor(
            [&] {
                box = window->findChild<QMessageBox*>(QStringLiteral("alert"));
                return box != nullptr && box->isVisible();
            },
            kGenerousMs);
        return shown ? box : nullptr;
    }

    QTemporaryDir dir;
    tavexsim::PortalSim sim;
    NoAnalytics analytics;
    // The controller's clock; empty: the machine's.
    std::function<QDateTime()> now;
    std::unique_ptr<tavex::ClientSettings> settings;
    // The window outlives the controller that talks to it.
    std::unique_ptr<TavexMainWindow> window;
    std::unique_ptr<tavex::TavexClientWSViewController> controller;
};

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(rig.start(error)) << error;
    }
    WindowRig rig;
};

TEST_F(WindowTest, LoginShowsFiguresThenLogoutShowsTheFormAgain) {
    EXPECT_FALSE(rig.window->loggedInScreen());
    EXPECT_TRUE(rig.get<QLineEdit>(E::NameField)->isVisible());
    EXPECT_FALSE(rig.get<QPushButton>(E::LogoutButton)->isVisible());

    rig.typeLogin("alice", "secret");
    EXPECT_EQ(rig.window->text(E::NameField), "alice");
    QTest::mouseClick(rig.get<QPushButton>(E::LoginButton), Qt::LeftButton);
    EXPECT_TRUE(rig.window->overlay()->isRunning());  // at once, before the worker answers

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return rig.window->loggedInScreen() && !rig.label(E::TimeLabel)->text().isEmpty(); },
        kGenerousMs))
        << rig.window->loggedInScreen() << " time='"
        << rig.label(E::TimeLabel)->text().toStdString() << "' status='"
        << rig.label(E::StatusLine)->text().toStdString() << "' alert="
        << (rig.window->findChild<QMessageBox*>()
                ? rig.window->findChild<QMessageBox*>()->text().toStdString()
                : "");
    EXPECT_FALSE(rig.window->overlay()->isRunning());
    EXPECT_TRUE(rig.get<QPushButton>(E::LogoutButton)->isVisible());
    EXPECT_FALSE(rig.get<QLineEdit>(E::NameField)->isVisible());
    EXPECT_TRUE(rig.label(E::TimeLabel)->isVisible());
    EXPECT_TRUE(rig.label(E::FluxLabel)->isVisible());
    EXPECT_EQ(rig.label(E::TimeLabel)->text(), "0");
    EXPECT_FALSE(rig.label(E::FluxLabel)->text().isEmpty());
    EXPECT_TRUE(rig.sim.session("alice").has_value());
    // While logged in the stored password may not change.
    EXPECT_FALSE(rig.window->widget(E::RememberSwitch)->isEnabled());
    EXPECT_TRUE(rig.window->widget(E::ReconnectSwitch)->isEnabled());

    QTest::mouseClick(rig.get<QPushButton>(E::LogoutButton), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.window->loggedInScreen(); }, kGenerousMs));
    EXPECT_FALSE(rig.window->overlay()->isRunning());
    EXPECT_TRUE(rig.get<QLineEdit>(E::NameField)->isVisible());
    EXPECT_FALSE(rig.sim.session("alice").has_value());
    EXPECT_EQ(rig.window->findChild<QMessageBox*>(QStringLiteral("alert")), nullptr);
}

// A gateway that shows another certificate: the window asks, with both fingerprints, in a dialog
// of its own (titled for it, with the warning icon, over the window, nothing to minimise), where
// Enter does not trust; trusting logs in, and the problem stays on the screen until then.
TEST_F(WindowTest, AChangedCertificateIsAskedAboutAndTrustedInTheWindow) {
    auto logIn = [&] {
        QTest::mouseClick(rig.get<QPushButton>(E::LoginButton), Qt::LeftButton);
        return QTest::qWaitFor([&] { return rig.window->loggedInScreen(); }, kGenerousMs);
    };
    rig.typeLogin("alice", "secret");
    ASSERT_TRUE(logIn());
    QTest::mouseClick(rig.get<QPushButton>(E::LogoutButton), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.window->loggedInScreen(); }, kGenerousMs));
    std::string error;
    ASSERT_TRUE(rig.sim.renewIdentity(error)) << error;

    rig.typeLogin("alice", "secret");
    QTest::mouseClick(rig.get<QPushButton>(E::LoginButton), Qt::LeftButton);
    QMessageBox* box = rig.waitForAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Certificate changed");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->parentWidget(), rig.window.get());
    EXPECT_FALSE(box->windowFlags() &
                 (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    QAbstractButton* trust = nullptr;
    for (QAbstractButton* b : box->buttons())
        if (b->text() == "Trust the new certificate") trust = b;
    ASSERT_NE(trust, nullptr);
    EXPECT_NE(box->defaultButton(), trust);
    EXPECT_TRUE(rig.window->widget(E::ProblemLine)->isVisible());
    EXPECT_FALSE(rig.sim.session("alice").has_value()) << "nothing was sent";

    trust->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.window->loggedInScreen(); }, kGenerousMs));
    EXPECT_TRUE(rig.sim.session("alice").has_value());
    EXPECT_FALSE(rig.window->widget(E::ProblemLine)->isVisible());
    EXPECT_EQ(rig.label(E::AccountValue)->text(), "alice");
    EXPECT_FALSE(rig.label(E::GatewayValue)->text().isEmpty());
}

// The chart in the window is fed by the status answers of this login.
TEST_F(WindowTest, TheChartFollowsTheStatusAnswers) {
    rig.typeLogin("alice", "secret");
    QTest::mouseClick(rig.get<QPushButton>(E::LoginButton), Qt::LeftButton);
    tavex::UsageChart* chart = rig.window->chart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return chart->sessionSamples().size() == 1; }, kGenerousMs));
    EXPECT_TRUE(chart->isVisible());
    rig.sim.setOnline("alice", 3, 3 * 1024);
    rig.controller->networkChanged();
    ASSERT_TRUE(QTest::qWaitFor([&] { return chart->sessionSamples().size() == 2; }, kGenerousMs));
    EXPECT_DOUBLE_EQ(chart->sessionSamples().back().minutes, 3);
    EXPECT_NEAR(chart->sessionSamples().back().mebibytes, 3, 0.1);  // the gateway adds a little
    EXPECT_EQ(chart->days().size(), tavex::TavexClientWSViewController::kChartDays);
    QTest::mouseClick(rig.window->findChild<QToolButton*>("chartDays"), Qt::LeftButton);
    EXPECT_EQ(chart->mode(), tavex::UsageChart::Mode::Days);
}

TEST_F(WindowTest, EnterInThePasswordFieldLogsIn) {
    rig.typeLogin("alice", "secret");
    QTest::keyClick(rig.get<QLineEdit>(E::PassField), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.window->loggedInScreen(); }, kGenerousMs));
    EXPECT_TRUE(rig.sim.session("alice").has_value());
}

TEST_F(WindowTest, FieldsStopTakingTypedTextAt32Characters) {
    QLineEdit* name = rig.get<QLineEdit>(E::NameField);
    const QString full(tavex::TavexClientWSViewController::kFieldLimit, 'a');
    QTest::keyClicks(name, full + "bbb");
    EXPECT_EQ(name->text(), full);
    // An edit that starts before the limit still goes in, whatever its length.
    name->setCursorPosition(0);
    QTest::keyClicks(name, "c");
    EXPECT_EQ(name->text(), "c" + full);
}

// A gateway's refusal is data: markup in it is shown as the characters it is made of, and a
// control character in it never reaches the screen.
TEST_F(WindowTest, GatewayTextIsShownAsPlainText) {
    rig.typeLogin("hostile", "secret");
    QTest::mouseClick(rig.get<QPushButton>(E::LoginButton), Qt::LeftButton);
    QMessageBox* box = rig.waitForAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_TRUE(box->text().contains("<a href='x'>link</a><img src=x>"))
        << box->text().toStdString();
    EXPECT_FALSE(box->text().contains(QChar(0x07)));
    QLabel* shown = nullptr;
    for (QLabel* l : box->findChildren<QLabel*>())
        if (l->text() == box->text()) shown = l;
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->textFormat(), Qt::PlainText);
    box->buttons().first()->click();
    EXPECT_FALSE(rig.window->loggedInScreen());

    // Every label of the window is plain, whatever text is later set on it.
    for (QLabel* l : rig.window->findChildren<QLabel*>()) {
        if (l->window() == rig.window.get()) {
            EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->objectName().toStdString();
        }
    }
    rig.window->setText(E::StatusLine, "<b>bold</b>\r\n\x1b[31mred");
    EXPECT_EQ(rig.label(E::StatusLine)->text(), "<b>bold</b>[31mred");
    EXPECT_TRUE(rig.label(E::StatusLine)->isVisible());
    rig.window->setText(E::StatusLine, QString());
    EXPECT_FALSE(rig.label(E::StatusLine)->isVisible());
}

// The figures as the gateway writes them: the time text shown as it is (a "1:05" is not a
// number, and not hidden either), as plain text without its control characters; a long one is
// cut at the window's edge rather than widening the window.
TEST_F(WindowTest, FiguresAreShownAsTheGatewayWritesThem) {
    const struct {
        std::string time;
        std::string flow;
        QString timeShown;
        QString flowShown;
    } cases[] = {
        {"1:05", "1536", "1:05", "1.500"},
        {"<b>9</b>\x1b[2J\r\n", "abc", "<b>9</b>[2J", "0.000"},
        {std::string(200, '8'), "1024", QString(200, '8'), "1.000"},
    };
    rig.typeLogin("alice", "secret");
    QTest::mouseClick(rig.get<QPushButton>(E::LoginButton), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.window->loggedInScreen(); }, kGenerousMs));
    const int widthBefore = rig.window->minimumSizeHint().width();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeShown.toStdString());
        rig.sim.updateScenario([&](tavexsim::Scenario& s) {
            s.statusTime = c.time;
            s.statusFlow = c.flow;
        });
        rig.controller->networkChanged();  // asks at once
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.label(E::TimeLabel)->text() == c.timeShown; },
                                    kGenerousMs))
            << rig.label(E::TimeLabel)->text().toStdString();
        EXPECT_EQ(rig.label(E::FluxLabel)->text(), c.flowShown);
        EXPECT_EQ(rig.label(E::TimeLabel)->textFormat(), Qt::PlainText);
        EXPECT_TRUE(rig.window->loggedInScreen());
        EXPECT_EQ(rig.window->minimumSizeHint().width(), widthBefore);
    }
}

TEST_F(WindowTest, OverlaySlidesInToSevenTenthsAndGoesAtOnce) {
    tavex::LoadingOverlay* overlay = rig.window->overlay();
    rig.window->startLoading();
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_LT(overlay->y(), 0);  // starts above the window
    ASSERT_TRUE(QTest::qWaitFor([&] { return overlay->y() == 0 && overlay->opacity() > 0.69; },
                                kGenerousMs));
    EXPECT_DOUBLE_EQ(overlay->opacity(), tavex::LoadingOverlay::kOpacity);
    EXPECT_EQ(overlay->geometry(), rig.window->rect());
    // Clicks under the veil do not reach the form.
    QSignalSpy clicked(rig.get<QPushButton>(E::LoginButton), &QPushButton::clicked);
    const QPoint onLogin =
        rig.get<QPushButton>(E::LoginButton)->mapTo(rig.window.get(), QPoint(5, 5));
    QTest::mouseClick(rig.window.get()->childAt(onLogin), Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 0);
    rig.window->stopLoading();
    EXPECT_FALSE(overlay->isVisible());
}

TEST_F(WindowTest, SwitchesSetByTheControllerDoNotRunTheirActions) {
    int flips = 0;
    TavexMainWindow::Actions actions = TavexMainWindow::actionsFor(*rig.controller);
    actions.reconnectChanged = [&](bool) { ++flips; };
    rig.window->setActions(actions);
    rig.window->setSwitchOn(E::ReconnectSwitch, true, true);
    EXPECT_TRUE(rig.window->isSwitchOn(E::ReconnectSwitch));
    EXPECT_EQ(flips, 0);
    QTest::mouseClick(rig.window->widget(E::ReconnectSwitch), Qt::LeftButton);
    EXPECT_FALSE(rig.window->isSwitchOn(E::ReconnectSwitch));
    EXPECT_EQ(flips, 1);
}

TEST_F(WindowTest, ClosingWhileLoggedInWithoutATrayEndsTheClient) {
    rig.typeLogin("alice", "secret");
    QTest::mouseClick(rig.get<QPushButton>(E::LoginButton), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.window->loggedInScreen(); }, kGenerousMs));
    ASSERT_EQ(rig.window->tray(), nullptr);
    // The application's own loop must end by itself once the window is closed.
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    QTimer::singleShot(0, rig.window.get(), [&] { rig.window->close(); });
    QTimer::singleShot(kGenerousMs, qApp, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(rig.window->isVisible());
    EXPECT_EQ(lastClosed.count(), 1);
}

TEST_F(WindowTest, ExitAnimatesTheWindowAwayThenFinishes) {
    bool finished = false;
    rig.window->animateExit([&] { finished = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, kGenerousMs));
    EXPECT_TRUE(rig.window->size().isEmpty());
}

// The update prompt's "Later" button (never "now": no browser is started from a test).
void pressLater(QMessageBox* box) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == tavex::qL("UpdateAppLater")) b->click();
}

// The update prompt in the real window: the offered version in the title, the service's
// description as plain text, and the three buttons of an offer that is not compulsory.
TEST(WindowUpdatePrompt, ShowsTheOfferAsPlainTextWithItsButtons) {
    WindowRig rig;
    std::string error;
    ASSERT_TRUE(rig.start(error, /*versionCheck*/ true)) << error;
    QMessageBox* box = rig.waitForAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "1.0.5" + tavex::qL("UpdateAppTitle"));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text(), "Reconnects by itself after the gateway drops the session.");
    EXPECT_EQ(box->buttons().size(), 3);
    // Enter does not start a download: "Later" is the default.
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->text(), tavex::qL("UpdateAppLater"));
    EXPECT_EQ(box->icon(), QMessageBox::Question);
    pressLater(box);
    EXPECT_FALSE(box->isVisible());
    EXPECT_FALSE(rig.window->loggedInScreen());
}

// What leaves the machine besides the login, from the settings view: a switch off means its
// request is not sent at all (the simulator hears nothing), and the switches show the settings
// another program wrote.
TEST(WindowPrivacy, TheSettingsSwitchesKeepTheReportAndTheVersionCheckFromBeingSent) {
    WindowRig rig;
    ASSERT_TRUE(tavex::ClientSettings(rig.dir.path().toStdString())
                    .setSwitch(tavex::ClientSettings::Switch::VersionCheck, false));
    std::string error;
    ASSERT_TRUE(rig.start(error, /*versionCheck*/ true)) << error;
    rig.window->menu()->findChild<QAction*>(QStringLiteral("settingsAction"))->trigger();
    tavex::SettingsView* view = rig.window->settingsView();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    QAbstractButton* report = view->reportSwitch();
    QAbstractButton* versionCheck = view->versionCheckSwitch();
    EXPECT_TRUE(report->isChecked());
    EXPECT_FALSE(versionCheck->isChecked());

    QTest::mouseClick(report, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.controller->session().writing(); }, kGenerousMs));
    EXPECT_FALSE(tavex::ClientSettings(rig.dir.path().toStdString())
                     .switchOn(tavex::ClientSettings::Switch::Report));
    rig.typeLogin("alice", "secret");
    QTest::mouseClick(rig.get<QPushButton>(E::LoginButton), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.window->loggedInScreen(); }, kGenerousMs));
    ASSERT_EQ(rig.sim.records(tavexsim::Service::GatewayTls).size(), 1u);
    TavexAuth::waitForUpdateReports(10000);
    QTest::qWait(500);  // the version check would have started by now
    EXPECT_TRUE(rig.sim.records(tavexsim::Service::Update).empty());
    EXPECT_TRUE(rig.sim.records(tavexsim::Service::Push).empty());

    // Turned back on in a terminal, the strict check turned off there: the view follows.
    ASSERT_TRUE(tavex::ClientSettings(rig.dir.path().toStdString())
                    .setSwitch(tavex::ClientSettings::Switch::Report, true));
    ASSERT_TRUE(tavex::ClientSettings(rig.dir.path().toStdString())
                    .setSwitch(tavex::ClientSettings::Switch::StrictCertificate, false));
    EXPECT_TRUE(view->strictCertificateSwitch()->isChecked());
    rig.controller->settingsChanged();
    EXPECT_TRUE(report->isChecked());
    EXPECT_FALSE(view->strictCertificateSwitch()->isChecked());
    EXPECT_TRUE(view->filesLabel()->text().contains(rig.dir.path()));
}

// One build version everywhere: the window's label, the push registration's appver, the login
// form's ver and the update report's VER all carry the value the build was configured with.
TEST(WindowVersion, OneBuildVersionIsShownAndSent) {
    const QString version = QStringLiteral(TAVEX_BUILD_VERSION);
    WindowRig rig;
    std::string error;
    ASSERT_TRUE(rig.start(error, /*versionCheck*/ true)) << error;
    EXPECT_EQ(rig.label(E::VersionLabel)->text(), "Ver " + version);
    // The exchange runs on this thread's event loop: wait with it running.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return rig.sim.records(tavexsim::Service::Push).size() >= 2; }, kGenerousMs));
    const auto push = rig.sim.records(tavexsim::Service::Push);
    EXPECT_EQ(push.back().field("appver"), version.toStdString()) << push.back().body;
    EXPECT_EQ(push.back().verdict, "ok");
    QMessageBox* box = rig.waitForAlert();
    ASSERT_NE(box, nullptr);
    pressLater(box);

    rig.typeLogin("alice", "secret");
    QTest::mouseClick(rig.get<QPushButton>(E::LoginButton), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.window->loggedInScreen(); }, kGenerousMs));
    const auto login = rig.sim.records(tavexsim::Service::GatewayTls);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].field("ver"), version.toStdString()) << login[0].body;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.sim.records(tavexsim::Service::Update).empty(); },
                                kGenerousMs));
    EXPECT_EQ(rig.sim.records(tavexsim::Service::Update)[0].field("VER"), version.toStdString());
}

// ---- pictures -------------------------------------------------------------------------------

bool save(QWidget* w, const QString& path) {
    QApplication::processEvents();
    const bool ok = w->grab().save(path);
    std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

// The window and, when one is up, its alert drawn over it in the middle, as a desktop shows it.
bool saveWithAlert(TavexMainWindow* w, QMessageBox* box, const QString& path) {
    QApplication::processEvents();
    const QPixmap window = w->grab();
    const QPixmap alert = box->grab();
    // A desktop shows the alert as a window of its own, which may be wider than the main one:
    // the picture widens around the window rather than cutting the alert.
    QPixmap shot(std::max(window.width(), alert.width() + 16), window.height());
    shot.fill(w->palette().color(QPalette::Dark));
    {
        QPainter p(&shot);
        p.drawPixmap((shot.width() - window.width()) / 2, 0, window);
        p.fillRect(shot.rect(), QColor(0, 0, 0, 60));
        // The title bar a desktop would draw, with the alert's title.
        const int bar = box->fontMetrics().height() + 10;
        const QRect frame((shot.width() - alert.width()) / 2, (shot.height() - alert.height()) / 3,
                          alert.width(), alert.height() + bar);
        p.fillRect(frame.adjusted(-1, -1, 1, 1), box->palette().color(QPalette::Dark));
        p.fillRect(QRect(frame.topLeft(), QSize(frame.width(), bar)),
                   box->palette().color(QPalette::Mid));
        p.setPen(box->palette().color(QPalette::WindowText));
        p.setFont(box->font());
        p.drawText(QRect(frame.topLeft(), QSize(frame.width(), bar)), Qt::AlignCenter,
                   box->windowTitle());
        p.drawPixmap(frame.left(), frame.top() + bar, alert);
    }
    const bool ok = shot.save(path);
    std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

// A dark palette like the desktops' dark themes, for the pictures of the dark variant.
QPalette darkPalette() {
    QPalette p;
    const QColor window(0x24, 0x24, 0x24), base(0x1e, 0x1e, 0x1e), text(0xee, 0xee, 0xee);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(0x33, 0x30, 0x2a));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x35, 0x84, 0xe4));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x99, 0xc1, 0xf1));
    p.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
    p.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x40));
    p.setColor(QPalette::Mid, QColor(0x5a, 0x5a, 0x5a));
    p.setColor(QPalette::Dark, QColor(0x12, 0x12, 0x12));
    p.setColor(QPalette::Shadow, Qt::black);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x70, 0x70, 0x70));
    return p;
}

// Every state of the window in one theme and language: logged out, loading, logged in with the
// chart of this login and of the last days, a failed login with its problem line, the
// certificate step, the update prompt and the settings view.
int renderScreens(const QString& outDir, const QString& suffix) {
    QDir().mkpath(outDir);
    // A login that began at a quarter to nine and has been on for a while.
    QDateTime clock(QDate::currentDate(), QTime(9, 12));
    WindowRig rig;
    rig.now = [&clock] { return clock; };
    // Days of readings before this one, as a window that ran every day would have kept.
    {
        if (!rig.dir.isValid()) return 1;
        tavex::UsageReadings days(
            QFile::encodeName(rig.dir.filePath(tavex::UsageReadings::kFileName)).toStdString());
        for (int i = 1; i < 30; ++i) {
            const double weekday = (i % 7 == 0 || i % 7 == 6) ? 0.3 : 1.0;
            days.add(clock.date().addDays(-i).toString(Qt::ISODate).toStdString(),
                     weekday * (180 + (i * 37) % 240), weekday * (150 + (i * 53) % 600));
        }
    }
    std::string error;
    if (!rig.start(error)) {
        std::fprintf(stderr, "screenshots: %s\n", error.c_str());
        return 1;
    }
    const int unit = rig.window->fontMetrics().height();
    rig.window->resize(unit * 32, unit * 34);
    bool ok = true;
    const QString base = outDir + "/%1-" + suffix + ".png";
    rig.typeLogin("alice", "secret");
    ok &= save(rig.window.get(), base.arg("logged-out"));

    rig.window->startLoading();
    QTest::qWait(tavex::LoadingOverlay::kSlideMs + 200);
    ok &= save(rig.window.get(), base.arg("loading"));
    rig.window->stopLoading();

    QTest::mouseClick(rig.get<QPushButton>(E::LoginButton), Qt::LeftButton);
    ok &= QTest::qWaitFor([&] { return rig.window->loggedInScreen(); }, kGenerousMs);
    // Figures of a login that has been on for a while, one status answer every few minutes.
    for (int minutes = 5; minutes <= 47; minutes += 3) {
        clock = clock.addSecs(180);
        const uint64_t kib = uint64_t(1536 * minutes + 40 * (minutes % 7) * minutes);
        rig.sim.setOnline("alice", minutes, kib);
        rig.window->setText(E::TimeLabel, QString());
        rig.controller->networkChanged();
        ok &= QTest::qWaitFor(
            [&] { return rig.label(E::TimeLabel)->text() == QString::number(minutes); },
            kGenerousMs);
    }
    ok &= save(rig.window.get(), base.arg("logged-in"));
    QTest::mouseClick(rig.window->findChild<QToolButton*>("chartDays"), Qt::LeftButton);
    ok &= save(rig.window.get(), base.arg("chart-days"));
    QTest::mouseClick(rig.window->findChild<QToolButton*>("chartThisLogin"), Qt::LeftButton);

    rig.window->showSettings();
    ok &= QTest::qWaitForWindowExposed(rig.window->settingsView());
    ok &= save(rig.window->settingsView(), base.arg("settings"));
    rig.window->settingsView()->hide();

    QTest::mouseClick(rig.get<QPushButton>(E::LogoutButton), Qt::LeftButton);
    ok &= QTest::qWaitFor([&] { return !rig.window->loggedInScreen(); }, kGenerousMs);
    rig.typeLogin("alice", "wrong");
    QTest::mouseClick(rig.get<QPushButton>(E::LoginButton), Qt::LeftButton);
    if (QMessageBox* box = rig.waitForAlert()) {
        ok &= saveWithAlert(rig.window.get(), box, base.arg("alert"));
        box->buttons().first()->click();
        ok &= QTest::qWaitFor([&] { return !box->isVisible(); }, kGenerousMs);
        ok &= save(rig.window.get(), base.arg("problem"));
    } else {
        ok = false;
    }

    // The gateway renews its certificate: the certificate step.
    if (!rig.sim.renewIdentity(error)) {
        std::fprintf(stderr, "screenshots: %s\n", error.c_str());
        return 1;
    }
    rig.typeLogin("alice", "secret");
    QTest::mouseClick(rig.get<QPushButton>(E::LoginButton), Qt::LeftButton);
    QMessageBox* certificateBox = nullptr;
    ok &= QTest::qWaitFor(
        [&] {
            for (QMessageBox* b : rig.window->findChildren<QMessageBox*>(QStringLiteral("alert")))
                if (b->isVisible() && b->buttons().size() == 2) certificateBox = b;
            return certificateBox != nullptr;
        },
        kGenerousMs);
    if (certificateBox) {
        ok &= saveWithAlert(rig.window.get(), certificateBox, base.arg("certificate"));
        certificateBox->buttons().first()->click();
    }

    // The update prompt, as a start shows it when a newer version is offered.
    WindowRig offered;
    if (!offered.start(error, /*versionCheck*/ true)) {
        std::fprintf(stderr, "screenshots: %s\n", error.c_str());
        return 1;
    }
    offered.window->resize(unit * 32, unit * 30);
    offered.typeLogin("alice", "secret");
    if (QMessageBox* box = offered.waitForAlert()) {
        ok &= saveWithAlert(offered.window.get(), box, base.arg("update"));
        pressLater(box);
    } else {
        ok = false;
    }
    return ok ? 0 : 1;
}

// "Start at login" writes the desktop's autostart entry for the window: with TryExec, so that a
// desktop skips it once the client is gone, and the mark by which the package's purge knows it.
TEST(WindowTray, StartAtLoginWritesAnEntryTheDesktopSkipsWithoutTheClient) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    const QByteArray before = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const QString path = tavex::TavexTray::autostartPath();
    EXPECT_EQ(path, config.path() + "/autostart/tavex-client.desktop");
    EXPECT_FALSE(tavex::TavexTray::autostartEnabled());
    QString error;
    ASSERT_TRUE(tavex::TavexTray::setAutostart(true, &error)) << error.toStdString();
    QFile entry(path);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = entry.readAll().split('\n');
    for (const char* line : {"TryExec=tavex-client", "Exec=tavex-client", "X-Tavex-Autostart=true"})
        EXPECT_TRUE(lines.contains(line)) << line;
    EXPECT_TRUE(tavex::TavexTray::autostartEnabled());
    ASSERT_TRUE(tavex::TavexTray::setAutostart(false, &error)) << error.toStdString();
    EXPECT_FALSE(QFile::exists(path));
    qputenv("XDG_CONFIG_HOME", before);
}

// The program answers its words without a window system: on a machine without a display it
// says so instead of aborting in the toolkit.
TEST(ClientProgram, AnswersWithoutADisplay) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    const struct {
        QStringList args;
        int exit;
        const char* says;
    } cases[] = {
        {{"--version"}, 0, "tavex-client " TAVEX_BUILD_VERSION "\n"},
        {{"--help"}, 0, "--probe"},
        {{"--probe"}, 2, "--probe wants a value"},
        {{"extra"}, 2, "unexpected argument"},
        {{}, 1, "no display"},
    };
    for (const auto& c : cases) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(TAVEX_CLIENT_PATH, c.args);
        ASSERT_TRUE(p.waitForFinished(20000)) << c.says;
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << c.says;
        EXPECT_EQ(p.exitCode(), c.exit) << c.says;
        const QString all = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        EXPECT_TRUE(all.contains(QLatin1String(c.says))) << all.toStdString();
    }
}

// A first start says nothing on standard error: the diagnostics (such as the device identifier
// not found yet) stay in their logging category unless asked for.
TEST(ClientProgram, AFirstStartIsQuietOnStandardError) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString data = home.filePath("data");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_DATA_HOME", data);
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("TAVEX_KEYRING", "off");
    env.remove("QT_LOGGING_RULES");
    // Logged lines to standard error, as on a terminal, not to the journal.
    env.insert("QT_FORCE_STDERR_LOGGING", "1");
    QProcess p;
    p.setProcessEnvironment(env);
    // Nothing leaves this machine: a simulated portal's options, and a push service on the
    // loopback's discard port, whose version check makes the device identifier for the first time.
    p.start(TAVEX_CLIENT_PATH, {"--probe", "127.0.0.1:9", "--update", "127.0.0.1:9", "--push-url",
                                "http://127.0.0.1:9/", "--skip-network-check"});
    ASSERT_TRUE(p.waitForStarted(kGenerousMs));
    for (int i = 0; i < 200 && !QFile::exists(data + "/tavex/TavexKeychain"); ++i) QTest::qWait(50);
    EXPECT_TRUE(QFile::exists(data + "/tavex/TavexKeychain")) << "the identifier was made";
    QTest::qWait(300);
    p.kill();
    p.waitForFinished(kGenerousMs);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_FALSE(err.contains("KeyChain")) << err.toStdString();
    EXPECT_FALSE(err.contains("tavex.")) << err.toStdString();
}

// The window holds the remembered password from its start (in the field, Qt's strings); a crash
// must not leave a core dump with copies of it.
TEST(ClientProgram, ACrashLeavesNoCoreDumpWithThePassword) {
    if (const std::string why = testutil::coreDumpsUnobservable(); !why.empty())
        GTEST_SKIP() << why;
    QTemporaryDir home, cwd;
    ASSERT_TRUE(home.isValid() && cwd.isValid());
    const QString data = home.filePath("data");
    const QString canary = QStringLiteral("Canary-Password-4711");
    {
        tavex::ClientSettings settings((data + "/tavex").toStdString());
        ASSERT_TRUE(settings.setSwitch(tavex::ClientSettings::Switch::Remember, true));
        ASSERT_TRUE(settings.storeLogin(std::string(), "alice", canary.toStdString()));
    }
    const testutil::EnvChanges env = {{"QT_QPA_PLATFORM", "offscreen"},
                                      {"XDG_DATA_HOME", data.toStdString()},
                                      {"XDG_CONFIG_HOME", home.filePath("config").toStdString()}};
    // Nothing leaves this machine: a simulated portal's options, and so no version check.
    const std::vector<std::string> args = {TAVEX_CLIENT_PATH, "--probe",   "127.0.0.1:9",
                                           "--update",        "127.0.0.1:9",
                                           "--skip-network-check"};
    const auto r = testutil::crashAndCollect(args, env, cwd.path().toStdString(), {}, [&] {
        // Its start has run once the usage-event store exists.
        for (int i = 0; i < 200 && !QFile::exists(data + "/tavex/TavexEvents.db"); ++i)
            QTest::qWait(50);
        QTest::qWait(300);
    });
    EXPECT_TRUE(r.crashed);
    // Qt keeps text as UTF-16; the settings file's coding and the engine's form as UTF-8.
    const std::string utf16(reinterpret_cast<const char*>(canary.utf16()),
                            static_cast<size_t>(canary.size()) * 2);
    const bool holds = r.core.find(canary.toStdString()) != std::string::npos ||
                       r.core.find(utf16) != std::string::npos;
    EXPECT_TRUE(r.files.empty()) << (r.files.empty() ? "" : r.files.front())
                                 << (holds ? ", holding the password" : "");
}

}  // namespace

int main(int argc, char** argv) {
    // Offscreen whatever the desktop, the test listing at build time included.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The client layer delivers results on this thread's Qt loop.
    tavex::QtEventLoop::useForThisThread();
    QLoggingCategory::setFilterRules(QStringLiteral("tavex.*=false"));
    const QStringList args = QCoreApplication::arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--screenshots"));
    if (at >= 0 && at + 1 < args.size()) {
        // The pictures follow the locale of the environment (LANG, LANGUAGE).
        tavex::installTranslations(app);
        const QString language = QLocale().name().startsWith("zh") ? "zh_CN" : "en";
        // The same states in a light and in a dark theme.
        const QPalette light = QApplication::palette();
        int status = renderScreens(args[at + 1], language);
        QApplication::setPalette(darkPalette());
        status |= renderScreens(args[at + 1], "dark-" + language);
        QApplication::setPalette(light);
        return status;
    }
    tavex::installTranslations(app, QLocale(QLocale::English));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
