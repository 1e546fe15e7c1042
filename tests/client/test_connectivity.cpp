// NetworkManager's connectivity as the watcher reports it, against python3-dbusmock's
// NetworkManager template on a private bus: changes of Connectivity, StateChanged, the name
// coming and going, signals from a program that is not NetworkManager, and the places without
// a bus or with one that never answers.
#include <gtest/gtest.h>

#include "ConnectivityWatcher.h"
#include "MockBusTest.h"

using namespace std::chrono_literals;
using tavex::ConnectivityWatcher;
using State = ConnectivityWatcher::State;

namespace {

// Polls the watcher (its own descriptor and timeout, as an owner's loop would) until `done`
// holds or the limit passes.
template <typename Pred>
bool pumpUntil(ConnectivityWatcher& w, Pred done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        if (!tavex::pollOnce(w, 50)) std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::vector<State> states(const std::vector<ConnectivityWatcher::Report>& reports) {
    std::vector<State> out;
    for (const auto& r : reports) out.push_back(r.state);
    return out;
}

}  // namespace

class ConnectivityTest : public testutil::MockBusTest {
  protected:
    void startNetworkManager() {
        startMock(nm_, "networkmanager", "org.freedesktop.NetworkManager");
    }

    // Runs Python against the mock: `bus`, `main` (its /org/freedesktop object, where the
    // template's controls are), `nm` (the NetworkManager object) and MOCK are set.
    void mock(const std::string& code) {
        const std::string script =
            "import dbus, sys\n"
            "bus = dbus.bus.BusConnection(sys.argv[1])\n"
            "main = bus.get_object('org.freedesktop.NetworkManager', '/org/freedesktop')\n"
            "nm = bus.get_object('org.freedesktop.NetworkManager',"
            " '/org/freedesktop/NetworkManager')\n"
            "MOCK = 'org.freedesktop.DBus.Mock'\n" +
            code + "\n";
        testutil::CommandResult r =
            testutil::runCommand({python_, "-c", script, bus_.address()}, {}, 20s);
        ASSERT_EQ(r.status, 0) << r.output;
    }

    void setConnectivity(std::initializer_list<int> values) {
        std::string code;
        for (int v : values)
            code += "main.SetConnectivity(dbus.UInt32(" + std::to_string(v) +
                    "), dbus_interface=MOCK)\n";
        mock(code);
    }

    ConnectivityWatcher::Options options() const {
        ConnectivityWatcher::Options o;
        o.busAddress = bus_.address();
        return o;
    }

    ConnectivityWatcher::Callback recorder() {
        return [this](const ConnectivityWatcher::Report& r) { reports_.push_back(r); };
    }

    testutil::ChildProcess nm_;
    std::vector<ConnectivityWatcher::Report> reports_;
};

TEST_F(ConnectivityTest, ReportsEachChangeOfConnectivityOnce) {
    startNetworkManager();
    ConnectivityWatcher w(options(), recorder());
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= 1; }));
    EXPECT_EQ(reports_[0].state, State::Full);  // the template's starting value

    // PORTAL, LIMITED, NONE, UNKNOWN, FULL, FULL again (no report), PORTAL.
    setConnectivity({2, 3, 1, 0, 4, 4, 2});
    const std::vector<State> expected{State::Full,    State::Portal, State::Limited, State::None,
                                      State::Unknown, State::Full,   State::Portal};
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= expected.size(); }));
    EXPECT_EQ(states(reports_), expected);
    EXPECT_EQ(w.state(), State::Portal);
    EXPECT_EQ(std::string(ConnectivityWatcher::name(w.state())), "portal");
}

// After a login the owner asks NetworkManager to check again rather than wait for its next
// periodic check; the answer is reported even when it is the state already known (it is what
// confirms the login), and a refusal of the check reads the state instead of inventing one.
TEST_F(ConnectivityTest, ACheckAskedForIsAnsweredEvenWhenNothingChanged) {
    startNetworkManager();
    ConnectivityWatcher w(options(), recorder());
    EXPECT_FALSE(w.checkNow()) << "not running yet";
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= 1; }));
    ASSERT_TRUE(w.checkNow());
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= 2; }));
    EXPECT_EQ(reports_[1].state, State::Full);
    EXPECT_TRUE(reports_[1].checked);
    EXPECT_FALSE(reports_[0].checked);

    // A NetworkManager whose policy refuses the check: nothing made up, the state is read.
    mock("nm.AddMethod('org.freedesktop.NetworkManager', 'CheckConnectivity', '', 'u',"
         " \"raise dbus.exceptions.DBusException('not allowed',"
         " name='org.freedesktop.NetworkManager.PermissionDenied')\", dbus_interface=MOCK)");
    setConnectivity({2});
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= 3; }));
    ASSERT_TRUE(w.checkNow());
    pumpUntil(w, [] { return false; }, 500ms);
    ASSERT_EQ(reports_.size(), 3u);
    EXPECT_EQ(reports_[2].state, State::Portal);
    EXPECT_TRUE(w.isRunning());
}

TEST_F(ConnectivityTest, StateChangedMakesItAskAgain) {
    startNetworkManager();
    ConnectivityWatcher w(options(), recorder());
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= 1; }));
    // Connectivity changes without a PropertiesChanged; only StateChanged says something moved.
    mock(
        "nm.AddMethod('org.freedesktop.NetworkManager', 'QuietlySet', 'u', '',"
        " \"self.props['org.freedesktop.NetworkManager']['Connectivity'] ="
        " dbus.UInt32(args[0], variant_level=1)\", dbus_interface=MOCK)\n"
        "nm.QuietlySet(dbus.UInt32(2), dbus_interface='org.freedesktop.NetworkManager')\n"
        "nm.EmitSignal('org.freedesktop.NetworkManager', 'StateChanged', 'u',"
        " [dbus.UInt32(70)], dbus_interface=MOCK)");
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= 2; }));
    EXPECT_EQ(reports_[1].state, State::Portal);
}

TEST_F(ConnectivityTest, SignalsFromAnotherProgramAreIgnored) {
    startNetworkManager();
    ConnectivityWatcher w(options(), recorder());
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= 1; }));
    // Another connection sends NetworkManager's signals on its path, then NetworkManager moves.
    mock(
        "m = dbus.lowlevel.SignalMessage('/org/freedesktop/NetworkManager',"
        " 'org.freedesktop.DBus.Properties', 'PropertiesChanged')\n"
        "m.append('org.freedesktop.NetworkManager',"
        " dbus.Dictionary({'Connectivity': dbus.UInt32(2, variant_level=1)}, signature='sv'),"
        " dbus.Array([], signature='s'))\n"
        "bus.send_message(m)\n"
        "s = dbus.lowlevel.SignalMessage('/org/freedesktop/NetworkManager',"
        " 'org.freedesktop.NetworkManager', 'StateChanged')\n"
        "s.append(dbus.UInt32(20))\n"
        "bus.send_message(s)\n"
        "bus.flush()\n"
        "main.SetConnectivity(dbus.UInt32(3), dbus_interface=MOCK)");
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= 2; }));
    EXPECT_EQ(states(reports_), (std::vector<State>{State::Full, State::Limited}));
}

TEST_F(ConnectivityTest, AbsentUntilNetworkManagerComesAndAgainWhenItGoes) {
    ConnectivityWatcher w(options(), recorder());
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= 1; }));
    EXPECT_EQ(reports_[0].state, State::Absent);
    EXPECT_EQ(reports_[0].detail, "NetworkManager is not running");

    startNetworkManager();
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= 2; }));
    EXPECT_EQ(reports_[1].state, State::Full);

    nm_.stop();
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= 3; }));
    EXPECT_EQ(reports_[2].state, State::Absent);
    EXPECT_EQ(reports_[2].detail, "NetworkManager left the bus");
    EXPECT_TRUE(w.isRunning());  // still watching for its return
}

TEST_F(ConnectivityTest, ACallbackMayStopTheWatcher) {
    startNetworkManager();
    ConnectivityWatcher* watcher = nullptr;
    ConnectivityWatcher w(options(), [&](const ConnectivityWatcher::Report& r) {
        reports_.push_back(r);
        if (r.state == State::Portal) watcher->stop();
    });
    watcher = &w;
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(pumpUntil(w, [&] { return reports_.size() >= 1; }));
    setConnectivity({2, 3});
    ASSERT_TRUE(pumpUntil(w, [&] { return !w.isRunning(); }));
    EXPECT_EQ(w.fd(), -1);
    tavex::pollOnce(w, 100);  // nothing to poll, nothing reported
    EXPECT_EQ(states(reports_), (std::vector<State>{State::Full, State::Portal}));
}

TEST(ConnectivityWithoutBus, SaysAbsentOrUnknownWithinItsBound) {
    testutil::TempDir dir;
    ASSERT_TRUE(dir.ok());
    testutil::SilentSocket silent(dir.path() + "/silent");
    ASSERT_TRUE(silent.ok());

    struct Case {
        const char* what;
        std::string address, library;
        bool starts;
        State state;
        std::string detailBegins;
    };
    const std::vector<Case> cases{
        {"no socket at the address", "unix:path=" + dir.path() + "/nothing", "libsystemd.so.0",
         false, State::Absent, "no system bus: "},
        {"no libsystemd", silent.address(), "libsystemd-absent.so.0", false, State::Absent,
         "libsystemd is not available (libsystemd-absent.so.0"},
        {"a bus that never answers", silent.address(), "libsystemd.so.0", true, State::Unknown,
         "no answer from the system bus within 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ConnectivityWatcher::Report> reports;
        ConnectivityWatcher::Options o;
        o.busAddress = c.address;
        o.library = c.library;
        o.callTimeout = 300ms;
        ConnectivityWatcher w(o, [&](const auto& r) { reports.push_back(r); });
        EXPECT_EQ(w.start(), c.starts);
        ASSERT_TRUE(pumpUntil(w, [&] { return !reports.empty(); }));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].state, c.state);
        EXPECT_EQ(reports[0].detail.rfind(c.detailBegins, 0), 0u) << reports[0].detail;
    }
}
