// NetworkManager's own verdict on this machine's connectivity, where NetworkManager runs: it
// already probes the network and knows when a network holds the user at a portal, so the
// keep-alive can act on its PORTAL at once instead of waiting for its own check. Read over the
// system bus with sd-bus from libsystemd, opened at run time: where there is no libsystemd, no
// system bus or no NetworkManager on it, the watcher says "absent" and the caller goes on with
// its own network-change monitor. Plain C++20 and POSIX, for both fronts.
//
// What is watched: the org.freedesktop.NetworkManager object's Connectivity property (through
// the standard PropertiesChanged signal), its StateChanged signal (after which Connectivity is
// read again), and NetworkManager's bus name coming and going. Signals count only from the
// connection that owns the name, so another program on the bus cannot feed it a state.
//
// Single-threaded: the owner's loop polls fd() for events() with timeoutMs() and calls process();
// reports are made from inside process() (and from start() when there is no bus). Every call to
// the bus is asynchronous and bounded by Options::callTimeout; a bus that never answers gives an
// "unknown" report when the bound passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "PollableSource.h"

namespace tavex {

struct SdBusApi;
struct sd_bus;

class ConnectivityWatcher : public PollableSource {
  public:
    // NetworkManager's NMConnectivityState values, plus Absent for "no NetworkManager to ask".
    enum class State { Absent, Unknown, None, Portal, Limited, Full };
    // "absent", "unknown", "none", "portal", "limited", "full".
    static const char* name(State state);

    struct Report {
        State state = State::Absent;
        std::string detail;  // why, for Absent and Unknown; empty otherwise
        // The answer to checkNow(): reported even when the state is the same as before.
        bool checked = false;
    };
    using Callback = std::function<void(const Report&)>;

    struct Options {
        // Empty: the system bus (sd-bus honours DBUS_SYSTEM_BUS_ADDRESS). Tests give the address
        // of a private bus.
        std::string busAddress;
        // The bound on each call to the bus, from sending to its answer.
        std::chrono::milliseconds callTimeout{5000};
        // The library to open; tests name one that does not exist.
        std::string library = "libsystemd.so.0";
    };

    // `onChange` is called with each new state: once NetworkManager's first answer (or its
    // absence) is known, then whenever the state differs from the last one reported.
    ConnectivityWatcher(Options options, Callback onChange);
    ~ConnectivityWatcher() override;
    ConnectivityWatcher(const ConnectivityWatcher&) = delete;
    ConnectivityWatcher& operator=(const ConnectivityWatcher&) = delete;

    // Connects to the bus, subscribes and asks for the current state. False (after reporting
    // Absent with the reason) when there is no libsystemd or no bus; a running watcher is left
    // as it is.
    bool start();
    // Asks NetworkManager to check connectivity again now (after a login, so that it need not
    // wait for its next periodic check); its answer is reported with `checked` set, even when
    // the state did not change. Where NetworkManager refuses (its policy may allow the check to
    // the active session only), the current state is read instead and reported only if it
    // changed. False when not running.
    bool checkNow();
    // Leaves the bus; nothing is reported after it.
    void stop();
    bool isRunning() const { return bus_ != nullptr; }
    // The last state reported; Absent before the first.
    State state() const { return last_ ? last_->state : State::Absent; }

    int fd() const override;
    short events() const override;
    int timeoutMs() const override;
    void process() override;

    // For sd-bus's callbacks (plain functions that get this object back as user data).
    struct Glue;

  private:
    void report(State state, std::string detail = {}, bool checked = false);
    void askOwner();
    void askConnectivity();
    void lost(const std::string& why);

    Options options_;
    Callback onChange_;
    const SdBusApi* api_ = nullptr;
    sd_bus* bus_ = nullptr;
    std::string owner_;  // NetworkManager's unique name on the bus; empty while it has none
    std::optional<Report> last_;
    // While a question is out: when it must have been answered by (CLOCK_MONOTONIC, µs).
    std::uint64_t answerDue_ = 0;
};

}  // namespace tavex
