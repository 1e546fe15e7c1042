// The window's desktop services on a private session bus: notifications against
// python3-dbusmock's notification_daemon template, whose recorded calls (GetCalls) are the
// assertions, and NetworkManager's connectivity driven by Qt's event loop against dbusmock's
// NetworkManager template.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QSignalSpy>
#include <QUuid>

#include "ConnectivityWatcher.h"
#include "DBusMockCalls.h"
#include "DesktopNotifier.h"
#include "MockBusTest.h"
#include "QtPollableDriver.h"
#include "QtTestSupport.h"

using namespace std::chrono_literals;
using tavex::DesktopNotifier;
using Kind = DesktopNotifier::Kind;

namespace {

using Call = testutil::MockCall;

}  // namespace

// Gives each test its own Qt connection to the private bus that MockBusTest sets up, and helpers
// to start dbusmock's notification template, read its recorded calls and close a notification
// behind the notifier's back.
class DesktopBusTest : public testutil::MockBusTest {
  protected:
    void SetUp() override {
        MockBusTest::SetUp();
        // On a skip or an earlier failure no connection is made and name_ stays empty, so TearDown
        // has nothing to disconnect.
        if (IsSkipped() || HasFatalFailure()) return;
        // Qt hands back an already open connection when a name is reused, so a fresh UUID makes
        // sure this test talks to this test's bus and not to one left from an earlier test.
        name_ = QUuid::createUuid().toString();
        conn_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), name_));
        ASSERT_TRUE(conn_->isConnected()) << conn_->lastError().message().toStdString();
    }

    void TearDown() override {
        // The owned QDBusConnection is dropped before the named connection is disconnected.
        conn_.reset();
        if (!name_.isEmpty()) QDBusConnection::disconnectFromBus(name_);
    }

    // The notification service, with the template's capabilities or the ones given.
    void startNotificationService(const std::string& capabilities = {}) {
        // The capabilities go to the template as a JSON parameter only when given. For example,
        // "body" becomes {"capabilities": "body"}, while an empty string keeps the template's
        // defaults.
        startMock(service_, "notification_daemon", "org.freedesktop.Notifications",
                  capabilities.empty() ? "" : "{\"capabilities\": \"" + capabilities + "\"}");
    }

    // Returns the mock's recorded calls of one method, Notify by default, in the order they were
    // made; the tests index them by that order.
    std::vector<Call> calls(const QString& method = QStringLiteral("Notify")) const {
        return testutil::recordedCalls(*conn_, QStringLiteral("org.freedesktop.Notifications"),
                                       QStringLiteral("/org/freedesktop/Notifications"), method);
    }

    // Calls the mock's own CloseNotification, as when the user dismisses one.
    void dismiss(uint id) const {
        // This goes straight to the service rather than through DesktopNotifier, so the notifier
        // can learn of the closing only from what the service sends back. It blocks for at most
        // 5000 ms and requires a reply, not an error.
        QDBusMessage m = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("CloseNotification"));
        m << id;
        ASSERT_EQ(conn_->call(m, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
    }

    testutil::ChildProcess service_;
    QString name_;
    std::unique_ptr<QDBusConnection> conn_;
};

// Each step waits for its own shown signal before the next notify, so every call goes out alone.
// The expected replaces id is 0 for a new notification, or else the id shown for an earlier step.
// For example, step 3 (LoginLost, 1) must replace the id from step 1, the latest LoginLost, not
// the one from step 0. Step 6 must replace the LoginBack id from step 2.
TEST_F(DesktopBusTest, NotificationCarriesTheApplicationAndReplacesItsKind) {
    startNotificationService();
    DesktopNotifier n(*conn_);
    QSignalSpy shown(&n, &DesktopNotifier::shown);

    // Each step: the kind, and which earlier step's notification it must replace (-1: none).
    struct Step {
        Kind kind;
        int replacesStep;
    };
    const std::vector<Step> steps{
        {Kind::LoginLost, -1}, {Kind::LoginLost, 0},           {Kind::LoginBack, -1},
        {Kind::LoginLost, 1},  {Kind::CertificateChanged, -1}, {Kind::ReconnectGivenUp, -1},
        {Kind::LoginBack, 2},
    };
    std::vector<uint> ids;
    for (size_t i = 0; i < steps.size(); ++i) {
        n.notify(steps[i].kind, QStringLiteral("Summary %1").arg(i),
                 QStringLiteral("Body %1").arg(i));
        ASSERT_TRUE(testutil::spinUntil([&] { return shown.size() == int(i) + 1; }));
        // The second argument of shown is the id the service assigned.
        ids.push_back(shown.last().at(1).toUInt());
    }
    const std::vector<Call> notes = calls();
    ASSERT_EQ(notes.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Call& c = notes[i];
        // The argument indices follow the Notify signature: 0 application name, 1 replaces id, 2
        // icon, 5 actions, 7 expire timeout in ms.
        EXPECT_EQ(c.args.value(0).toString(), QStringLiteral("Tavex Client"));
        EXPECT_EQ(c.replaces(),
                  steps[i].replacesStep < 0 ? 0u : ids[size_t(steps[i].replacesStep)]);
        EXPECT_EQ(c.args.value(2).toString(), QStringLiteral("tavex"));
        EXPECT_EQ(c.summary(), QStringLiteral("Summary %1").arg(i));
        EXPECT_EQ(c.body(), QStringLiteral("Body %1").arg(i));
        EXPECT_TRUE(c.args.value(5).toStringList().isEmpty());  // no actions
        EXPECT_EQ(c.args.value(7).toInt(), -1);                 // the service's own timeout
        EXPECT_EQ(c.hints().value(QStringLiteral("desktop-entry")).toString(),
                  QStringLiteral("tavex-client"));
    }
    // What the kinds say to the desktop.
    EXPECT_EQ(notes[0].hints().value(QStringLiteral("category")).toString(),
              QStringLiteral("network.disconnected"));
    // In the notification hints, urgency 1 is normal and 2 is critical; note 5 is
    // ReconnectGivenUp.
    EXPECT_EQ(notes[0].hints().value(QStringLiteral("urgency")).toInt(), 1);
    EXPECT_EQ(notes[2].hints().value(QStringLiteral("category")).toString(),
              QStringLiteral("network.connected"));
    EXPECT_EQ(notes[5].hints().value(QStringLiteral("urgency")).toInt(), 2);
    // The capabilities were asked once, before the first notification.
    EXPECT_EQ(calls(QStringLiteral("GetCapabilities")).size(), 1u);
}

// The trace: a, b and c are queued before any reply, so only c is sent. d then goes out at once,
// and e waits behind it until f takes its place. The bodies are therefore c, d and f, and every
// later call replaces the id that c received.
TEST_F(DesktopBusTest, OnlyTheLatestWaitingNotificationOfAKindIsSent) {
    startNotificationService();
    DesktopNotifier n(*conn_);
    QSignalSpy shown(&n, &DesktopNotifier::shown);
    // Before the service has answered anything: the three collapse into the last.
    n.notify(Kind::VersionOffered, QStringLiteral("Version"), QStringLiteral("a"));
    n.notify(Kind::VersionOffered, QStringLiteral("Version"), QStringLiteral("b"));
    n.notify(Kind::VersionOffered, QStringLiteral("Version"), QStringLiteral("c"));
    ASSERT_TRUE(testutil::spinUntil([&] { return shown.size() == 1; }));
    // One on its way, two more: the first waits for it, the second takes the first's place.
    n.notify(Kind::VersionOffered, QStringLiteral("Version"), QStringLiteral("d"));
    n.notify(Kind::VersionOffered, QStringLiteral("Version"), QStringLiteral("e"));
    n.notify(Kind::VersionOffered, QStringLiteral("Version"), QStringLiteral("f"));
    ASSERT_TRUE(testutil::spinUntil([&] { return shown.size() == 3; }));
    // A predicate that never holds turns this into a fixed 200 ms wait, so a wrongly sent fourth
    // Notify would appear in calls().
    testutil::spinUntil([] { return false; }, 200);  // nothing else is on its way
    const std::vector<Call> notes = calls();
    std::vector<QString> bodies;
    for (const Call& c : notes) bodies.push_back(c.body());
    EXPECT_EQ(bodies, (std::vector<QString>{"c", "d", "f"}));
    const uint first = shown.at(0).at(1).toUInt();
    for (size_t i = 1; i < notes.size(); ++i) EXPECT_EQ(notes[i].replaces(), first);
}

// With body-markup, <, > and & are escaped in the body. Without it, they pass through. In both
// cases \x01 becomes a space, which together with the following space gives "  next", and the
// newline stays. The summary is never escaped.
TEST_F(DesktopBusTest, BodyIsEscapedOnlyWhereTheServiceReadsMarkup) {
    const QString gatewayText = QStringLiteral("<b>5 & 6</b>\x01 next\nline");
    struct Case {
        const char* capabilities;
        QString body;
    };
    const std::vector<Case> cases{
        {"body body-markup", QStringLiteral("&lt;b&gt;5 &amp; 6&lt;/b&gt;  next\nline")},
        {"body", QStringLiteral("<b>5 & 6</b>  next\nline")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capabilities);
        startNotificationService(c.capabilities);
        // A new notifier for each case, so the capabilities it asks for come from that case's
        // service.
        DesktopNotifier n(*conn_);
        QSignalSpy shown(&n, &DesktopNotifier::shown);
        n.notify(Kind::LoginLost, QStringLiteral("<i>Login</i> lost"), gatewayText);
        ASSERT_TRUE(testutil::spinUntil([&] { return shown.size() == 1; }));
        const std::vector<Call> notes = calls();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].body(), c.body);
        EXPECT_EQ(notes[0].summary(), QStringLiteral("<i>Login</i> lost"));  // never markup
    }
}

// Once a notification has been withdrawn by the caller or dismissed by the user, the next one of
// its kind must be sent with replaces id 0 rather than point at a closed id.
TEST_F(DesktopBusTest, DismissedOrWithdrawnNotificationsAreNotReplaced) {
    startNotificationService();
    DesktopNotifier n(*conn_);
    QSignalSpy shown(&n, &DesktopNotifier::shown);
    n.notify(Kind::LoginLost, QStringLiteral("Login lost"), QString());
    ASSERT_TRUE(testutil::spinUntil([&] { return shown.size() == 1; }));
    const uint lost = shown.last().at(1).toUInt();

    // The login is back: the caller takes "login lost" away.
    n.withdraw(Kind::LoginLost);
    ASSERT_TRUE(testutil::spinUntil(
        [&] { return calls(QStringLiteral("CloseNotification")).size() == 1; }));
    // The CloseNotification that withdraw sends carries the id that LoginLost was shown with.
    EXPECT_EQ(calls(QStringLiteral("CloseNotification"))[0].args.value(0).toUInt(), lost);

    // The user dismisses the next one; the one after starts afresh.
    n.notify(Kind::CertificateChanged, QStringLiteral("Certificate"), QString());
    ASSERT_TRUE(testutil::spinUntil([&] { return shown.size() == 2; }));
    dismiss(shown.last().at(1).toUInt());
    // A fixed wait that gives the service's closing signal time to reach the notifier before the
    // next notify.
    testutil::spinUntil([] { return false; }, 200);  // lets NotificationClosed arrive
    n.notify(Kind::CertificateChanged, QStringLiteral("Certificate"), QString());
    n.notify(Kind::LoginLost, QStringLiteral("Login lost"), QString());
    ASSERT_TRUE(testutil::spinUntil([&] { return shown.size() == 4; }));
    const std::vector<Call> notes = calls();
    ASSERT_EQ(notes.size(), 4u);
    // Both the dismissed kind (CertificateChanged) and the withdrawn kind (LoginLost) start
    // afresh.
    EXPECT_EQ(notes[2].replaces(), 0u);
    EXPECT_EQ(notes[3].replaces(), 0u);
}

// The caller keeps persisted and sets it from the shown signal. notifyOnce returns true only on
// run 0; in runs 1 and 2 persisted is already true, so nothing is sent, and the service records
// one Notify in total.
TEST_F(DesktopBusTest, TrayNoteIsShownOncePerInstall) {
    startNotificationService();
    bool persisted = false;  // what the caller keeps in its settings
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        DesktopNotifier n(*conn_);
        QSignalSpy shown(&n, &DesktopNotifier::shown);
        QObject::connect(&n, &DesktopNotifier::shown, [&](Kind kind, uint) {
            if (kind == Kind::StillRunningInTray) persisted = true;
        });
        const bool sent =
            n.notifyOnce(Kind::StillRunningInTray, QStringLiteral("Still running"),
                         QStringLiteral("The login is kept from the tray"), persisted);
        EXPECT_EQ(sent, run == 0);
        if (sent) {
            ASSERT_TRUE(testutil::spinUntil([&] { return shown.size() == 1; }));
        }
    }
    EXPECT_EQ(calls().size(), 1u);
}

// There are three ways to get no answer, and each must end in exactly one failed signal. In the
// last case SIGSTOP keeps the service's process alive but unable to reply, so only the 300 ms call
// timeout set here ends the wait. spinUntil allows 5000 ms, and SIGCONT resumes the process
// afterwards.
TEST_F(DesktopBusTest, WithoutAnAnsweringServiceItFailsQuietlyWithinItsBound) {
    // No service on the bus at all; then a connection that is not connected; then a service
    // that has stopped answering.
    {
        DesktopNotifier n(*conn_);
        QSignalSpy failed(&n, &DesktopNotifier::failed);
        bool persisted = false;
        QObject::connect(&n, &DesktopNotifier::shown, [&] { persisted = true; });
        // notifyOnce still returns true when nothing is persisted, even though the attempt then
        // fails; because shown never fires, persisted stays false.
        EXPECT_TRUE(n.notifyOnce(Kind::StillRunningInTray, QStringLiteral("s"), QString(), false));
        ASSERT_TRUE(testutil::spinUntil([&] { return failed.size() == 1; }));
        EXPECT_FALSE(persisted);  // tried again at the next occasion
    }
    {
        // The socket path points at a file that is never created under the fixture's directory, so
        // the connection is not connected; the name is disconnected at the end of the block.
        QDBusConnection nowhere = QDBusConnection::connectToBus(
            QStringLiteral("unix:path=") + QString::fromStdString(dir_.path()) + "/nothing",
            QStringLiteral("nowhere"));
        DesktopNotifier n(nowhere);
        QSignalSpy failed(&n, &DesktopNotifier::failed);
        n.notify(Kind::LoginLost, QStringLiteral("s"), QString());
        ASSERT_TRUE(testutil::spinUntil([&] { return failed.size() == 1; }));
        QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
    }
    {
        startNotificationService();
        service_.signal(SIGSTOP);
        DesktopNotifier n(*conn_);
        n.setCallTimeout(300);
        QSignalSpy failed(&n, &DesktopNotifier::failed);
        n.notify(Kind::LoginLost, QStringLiteral("s"), QString());
        ASSERT_TRUE(testutil::spinUntil([&] { return failed.size() == 1; }, 5000));
        service_.signal(SIGCONT);
    }
}

// plainBody is called without markup and with a limit of max UTF-16 units. Control characters such
// as ESC and DEL become spaces, while tab and newline stay. A cut keeps max-1 units plus an
// ellipsis, so "abcdefghij" with max 5 gives "abcd…". When the last kept unit would be the first
// half of a surrogate pair, the cut moves back before the pair, giving "abc…".
TEST(DesktopNotifierText, BodiesAreCleanedAndCut) {
    const QString surrogatePair = QString::fromUtf8("\xF0\x9F\x98\x80");  // one emoji, 2 units
    struct Case {
        const char* what;
        QString in;
        int max;
        QString out;
    };
    const std::vector<Case> cases{
        {"short text stays", QStringLiteral("ok"), 10, QStringLiteral("ok")},
        {"controls become spaces, breaks stay", QStringLiteral("a\x1b[31mb\tc\nd\x7f"), 20,
         QStringLiteral("a [31mb\tc\nd ")},
        {"cut with an ellipsis", QStringLiteral("abcdefghij"), 5,
         QStringLiteral("abcd") + QChar(0x2026)},
        {"never half a pair", QStringLiteral("abc") + surrogatePair + "xyz", 5,
         QStringLiteral("abc") + QChar(0x2026)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DesktopNotifier::plainBody(c.in, false, c.max), c.out);
    }
}

TEST_F(DesktopBusTest, ConnectivityRunsInQtsEventLoop) {
    testutil::ChildProcess nm;
    startMock(nm, "networkmanager", "org.freedesktop.NetworkManager");
    std::vector<tavex::ConnectivityWatcher::State> seen;
    tavex::ConnectivityWatcher::Options o;
    o.busAddress = bus_.address();
    // The callback is built before the watcher exists, so it reaches the watcher through this
    // pointer, which is set as soon as w is constructed.
    tavex::ConnectivityWatcher* watcher = nullptr;
    // The owner stops the watcher from its callback: the driver must let go of the descriptor
    // without pulling the notifier from under its own signal.
    tavex::ConnectivityWatcher w(o, [&](const auto& r) {
        seen.push_back(r.state);
        if (r.state == tavex::ConnectivityWatcher::State::Portal) watcher->stop();
    });
    watcher = &w;
    // The driver is built around w and rearmed only after start has succeeded; the test relies on
    // that order.
    tavex::QtPollableDriver driver(w);
    ASSERT_TRUE(w.start());
    driver.rearm();
    ASSERT_TRUE(testutil::spinUntil([&] { return seen.size() >= 1; }));
    EXPECT_EQ(seen[0], tavex::ConnectivityWatcher::State::Full);
    // A separate Python D-Bus client calls the template's SetConnectivity with 2 (portal) and then
    // 3 (limited) in a row. The callback stops the watcher at portal, so limited must never be
    // reported.
    testutil::CommandResult r = testutil::runCommand(
        {python_, "-c",
         "import dbus, sys\n"
         "bus = dbus.bus.BusConnection(sys.argv[1])\n"
         "nm = bus.get_object('org.freedesktop.NetworkManager', '/org/freedesktop')\n"
         "for v in (2, 3):\n"
         "    nm.SetConnectivity(dbus.UInt32(v), dbus_interface='org.freedesktop.DBus.Mock')\n",
         bus_.address()});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(testutil::spinUntil([&] { return seen.size() >= 2; }));
    testutil::spinUntil([] { return false; }, 200);  // the LIMITED after it is never reported
    EXPECT_EQ(seen, (std::vector<tavex::ConnectivityWatcher::State>{
                        tavex::ConnectivityWatcher::State::Full,
                        tavex::ConnectivityWatcher::State::Portal}));
    // The stop made from inside the callback has taken effect.
    EXPECT_FALSE(w.isRunning());
}

// The application object lives for the whole run, so QSignalSpy, D-Bus replies and spinUntil all
// have a Qt event loop to run on.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
