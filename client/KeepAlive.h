// Keeps a login alive: restores the stored login or signs in, asks for the status every
// interval, logs in again with back-off when the login is lost (while "reconnect" is on), waits
// after a deliberate logout until the next login, and checks at once when the network changes.
// It never logs in more often than once an interval, and backs off when the gateway forgets a
// login at once. Only the process that keeps the login alive for its data folder logs in by
// itself (Config::mayLogIn); the others follow the status. One state machine for the command
// line's service and the window; the engine, the timer and the clock are handed in, so tests
// drive it without a gateway and without sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "EventLoop.h"
#include "ReconnectBackoff.h"
#include "SessionEngine.h"

namespace tavex {

class ClientSettings;
class SettingsWriter;

class KeepAlive {
  public:
    // One pending wake-up at a time (the event loop's timer; tests turn it by hand).
    using Timer = LoopTimer;

    struct Config {
        int intervalSeconds = 30;
        // Whether a directly attached network is up, and its name, for the checks and the form.
        std::function<bool()> onLocalNetwork = [] { return true; };
        std::function<std::string()> ssid = [] { return std::string(); };
        // The window stops trying when the gateway refuses the account itself; the service
        // keeps trying, with back-off.
        bool stopWhenRefused = false;
        // The service waits for the next login, following the settings file, when there is
        // nothing to keep alive or the login was lost with "reconnect" off; the window ends
        // instead and shows it.
        bool waitForLogin = false;
        // Whether this process may log in by itself now: it keeps the login alive for its data
        // folder (it takes that over when nobody holds it). Empty: always.
        std::function<bool()> mayLogIn;
        // Who keeps the login alive when this process may not, for the event's text.
        std::function<std::string()> keeper;
        // A monotonic clock in milliseconds, for "not more often than once an interval";
        // empty: the system's steady clock.
        std::function<int64_t()> nowMs;
        // Where the settings are written; null: at once, through the settings handed in.
        SettingsWriter* writer = nullptr;
        // Before each login: brings the stored password within reach of the settings handed in
        // (the window asks the keyring off its GUI thread), then calls `ready`. Empty: the
        // settings read it themselves.
        std::function<void(std::function<void()> ready)> loadPassword;
    };
    // How long a burst of network changes is let settle before the check.
    static constexpr int kNetworkSettleMs = 1000;

    enum class State {
        Idle,
        Checking,
        Online,
        LoggingIn,
        Storing,
        LoggingOut,
        WaitingToRetry,
        Paused,     // after a deliberate logout, until a login is made
        Waiting,    // nothing to keep alive (service): until a login is made or stored
        Following,  // another process keeps the login alive: the status only
        Ended
    };

    struct Event {
        enum class Kind {
            Restoring,         // gateway: the stored login is being checked
            Online,            // outcome: the figures of a status answer (again: as before)
            StatusLost,        // outcome: the status query failed (again: right after a login)
            LoggingIn,         // gateway (may be empty)
            LoggedIn,          // gateway, outcome (certificateChanged: see EngineOutcome)
            AlreadyOnline,     // gateway: the login found the account online, nothing sent
            LoginFailed,       // outcome: code, message, detail (a strict certificate refusal too)
            LoginNotPossible,  // text: a check before the login failed
            SettingsNotSaved,  // text: the path and the reason
            RetryIn,           // seconds
            Paused,            // after a deliberate logout
            Resumed,           // gateway: a login was made elsewhere
            NetworkChanged,
            NothingToWatch,      // no stored login and sign-in off
            Ended,               // ok: false when it ended because the login was lost
            Waiting,             // text: why; the service waits for a login (settings followed)
            KeptElsewhere,       // text: who keeps the login alive instead of this process
            LoggedOutMeanwhile,  // gateway: a logout came while this login was under way; ended
            // From the session, not the keep-alive: NetworkManager's verdict on the network.
            NetworkAsksForLogin,  // it found a portal holding this machine (text: why, if known)
            NetworkConfirmed,     // full connectivity after a login: the login opened the network
            NetworkState,         // text: any other new state ("none", "limited", "absent", ...)
        };
        Kind kind = Kind::NetworkChanged;
        std::string gateway;
        std::string text;
        int seconds = 0;
        bool ok = true;
        // Online: the same as the last event said (the service logs it only with -v).
        // StatusLost: the login this keep-alive had just made was lost at once.
        // LoginNotPossible: the password is stored in the keyring but cannot be read now.
        bool again = false;
        EngineOutcome outcome;
    };
    using Listener = std::function<void(const Event&)>;

    // None of these is owned; all must outlive the keep-alive.
    KeepAlive(ClientSettings& settings, SessionEngine& engine, Timer& timer, Config config,
              Listener listener);

    // Restores the stored login, else signs in when "sign-in" is on; false (after a
    // NothingToWatch event) when there is nothing to keep alive.
    bool start();
    // Keeps `gateway` alive from now on (a login the caller has just made, `afterLogin`, or a
    // stored one it restores): whatever was pending ends, and the status is asked at once.
    void startWith(const std::string& gateway, bool afterLogin = false);
    // A network change was seen: check soon, once the burst has settled.
    void networkChanged();
    // NetworkManager found a portal: the network has settled, so the check (and the restore or
    // sign-in it leads to) is made at once.
    void wake();
    // Another process changed the settings file: a login or logout made there is taken up now
    // rather than at the next tick.
    void settingsChanged();
    // Stops without an event; nothing runs after it.
    void stop();

    State state() const { return state_; }
    const std::string& gateway() const { return gateway_; }

  private:
    enum class Wait { NothingStored, NoPassword, LostWithoutReconnect };
    void check();
    void onStatus(const EngineOutcome& outcome);
    void attemptLogin();
    void loginWithStored(bool signingIn);
    void onLogin(const LoginRequest& request, const EngineOutcome& outcome);
    void loggedIn(const std::string& account, const EngineOutcome& outcome, bool stored,
                  const std::string& error);
    void undoLogin(const EngineOutcome& outcome);
    void retryLater();
    void pause();
    void pausedTick();
    void wait(Wait why, const std::string& text);
    void waitTick();
    void follow();
    void followTick();
    void end(bool ok);
    bool mayLogIn() const;
    int64_t now() const;
    void after(int milliseconds, void (KeepAlive::*step)());
    void emitEvent(Event::Kind kind, Event event);
    void emitEvent(Event::Kind kind);

    ClientSettings& settings_;
    SessionEngine& engine_;
    Timer& timer_;
    Config config_;
    Listener listener_;
    ReconnectBackoff backoff_;
    State state_ = State::Idle;
    std::string gateway_;
    // A check asked for (network change) while an operation was under way.
    bool recheck_ = false;
    // The last status answer was online: a further one says nothing new.
    bool online_ = false;
    // The next status answer is the first after a login this keep-alive or its caller made.
    bool justLoggedIn_ = false;
    // When the last login was started (nowMs), for once an interval at most.
    std::optional<int64_t> lastLoginMs_;
    Wait waitingFor_ = Wait::NothingStored;
    // The next login is the sign-in a start makes; the login under way is one.
    bool signingIn_ = false;
    bool ownSignIn_ = false;
    // Ends the callbacks of operations still under way when stopped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavex
