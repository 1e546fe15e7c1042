// Keeps a login alive: restores the stored login or signs in, asks for the status every
// interval, logs in again with back-off when the login is lost (while "reconnect" is on), waits
// after a deliberate logout until the next login, and checks at once when the network changes.
// One state machine for the command line's service and the window; the engine and the timer
// are handed in, so tests drive it without a gateway and without sleeping.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "ReconnectBackoff.h"
#include "SessionEngine.h"

class QTimer;

namespace tavex {

class ClientSettings;

class KeepAlive {
  public:
    // One pending wake-up at a time: starting it again replaces the one pending.
    class Timer {
      public:
        virtual ~Timer() = default;
        virtual void start(int milliseconds, std::function<void()> fire) = 0;
        virtual void stop() = 0;
    };
    // The timer of the caller's event loop.
    class QtTimer : public Timer {
      public:
        QtTimer();
        ~QtTimer() override;
        void start(int milliseconds, std::function<void()> fire) override;
        void stop() override;

      private:
        std::unique_ptr<QTimer> timer_;
        std::function<void()> fire_;
    };

    struct Config {
        int intervalSeconds = 30;
        // Whether a directly attached network is up, and its name, for the checks and the form.
        std::function<bool()> onLocalNetwork = [] { return true; };
        std::function<QString()> ssid = [] { return QString(); };
        // The window stops trying when the gateway refuses the account itself; the service
        // keeps trying, with back-off.
        bool stopWhenRefused = false;
    };
    // How long a burst of network changes is let settle before the check.
    static constexpr int kNetworkSettleMs = 1000;

    enum class State { Idle, Checking, Online, LoggingIn, WaitingToRetry, Paused, Ended };

    struct Event {
        enum class Kind {
            Restoring,         // gateway: the stored login is being checked
            Online,            // outcome: the figures of a status answer
            StatusLost,        // outcome: the status query failed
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
            NothingToWatch,  // no stored login and sign-in off
            Ended,           // ok: false when it ended because the login was lost
        };
        Kind kind = Kind::NetworkChanged;
        QString gateway;
        QString text;
        int seconds = 0;
        bool ok = true;
        EngineOutcome outcome;
    };
    using Listener = std::function<void(const Event&)>;

    // None of these is owned; all must outlive the keep-alive.
    KeepAlive(ClientSettings& settings, SessionEngine& engine, Timer& timer, Config config,
              Listener listener);

    // Restores the stored login, else signs in when "sign-in" is on; false (after a
    // NothingToWatch event) when there is nothing to keep alive.
    bool start();
    // Keeps `gateway` alive from now on (a login the caller has just made, or a stored one it
    // restores): whatever was pending ends, and the status is asked at once.
    void startWith(const QString& gateway);
    // A network change was seen: check soon, once the burst has settled.
    void networkChanged();
    // Stops without an event; nothing runs after it.
    void stop();

    State state() const { return state_; }
    const QString& gateway() const { return gateway_; }

  private:
    void check();
    void onStatus(const EngineOutcome& outcome);
    void attemptLogin();
    void onLogin(const LoginRequest& request, const EngineOutcome& outcome);
    void retryLater();
    void pause();
    void pausedTick();
    void end(bool ok);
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
    QString gateway_;
    // A check asked for (network change) while an operation was under way.
    bool recheck_ = false;
    // Ends the callbacks of operations still under way when stopped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavex
