// One login's life in one process, for both fronts: the engine worker, the gateways'
// certificates, the settings and their writes, the keep-alive with its ownership across
// processes, the network-change wake and the version check. The rules live here once: only
// credentials the gateway accepted are stored, the logout sequence, the checks before a login,
// and the localised text of every outcome and keep-alive event. The fronts only present what it
// reports; none of them constructs the engine or reads its result codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ClientSettings.h"
#include "ConnectivityWatcher.h"
#include "EngineConfig.h"
#include "KeepAlive.h"
#include "SessionEngine.h"

namespace tavex {

class EngineWorker;
class GatewayCertificates;
class KeepAliveOwnership;
class NetworkChangeMonitor;
class PasswordKeyring;
class Reachability;
class SettingsWriter;
class UpdateManager;

struct SessionConfig {
    // The data folder: settings, device identity, certificates, the keep-alive's lock. Absolute.
    std::string dataDir;
    // Names this process to the others ("tavex watch", "tavex-client").
    std::string program;
    EngineConfig engine;
    // A simulated portal on a machine with loopback alone: no local network link needed.
    bool skipNetworkCheck = false;
    // The version check's service; empty: no check.
    std::string pushUrl;
    // The ignored-versions folder; empty: the data folder's "Documents".
    std::string documentsDir;
    std::function<bool()> companionInstalled;
    int intervalSeconds = 30;
    // The window: settings are written off the caller's (GUI) thread, a refusal of the account
    // ends its reconnect, and a lost login with "reconnect" off ends instead of waiting.
    bool window = false;
    // Listen to the kernel's routing socket and wake the keep-alive on a new network.
    bool watchNetworkChanges = false;
    // Follow NetworkManager's verdict on the network where it runs: a portal wakes the
    // keep-alive at once (and is told, so that a window that is not logged in can say that this
    // network asks for a login); full connectivity after a login confirms it. `connectivityBus`:
    // the bus to ask (empty: the system bus; tests give a private one). Where NetworkManager is
    // absent nothing changes: the routing-socket monitor and the interval go on as before.
    bool watchConnectivity = false;
    std::string connectivityBus;
    // Keep the password in the desktop's keyring where one answers (see ClientSettings); off:
    // in the settings file only. Each keyring call is bounded by keyringTimeoutMs.
    bool useKeyring = false;
    int keyringTimeoutMs = 20000;
    // The network state for the checks and the network name; null: this machine's.
    const Reachability* reachability = nullptr;
    // Overrides of the two above (tests).
    std::function<bool()> onLocalNetwork;
    std::function<std::string()> ssid;
    // The keep-alive's timer and clock; empty: the event loop's own and the steady clock.
    std::function<std::unique_ptr<KeepAlive::Timer>()> makeTimer;
    std::function<int64_t()> nowMs;
    // An engine instead of the worker over the real one (tests).
    std::unique_ptr<SessionEngine> sessionEngine;
    // The device identifier when no worker is made here (tests).
    std::optional<std::string> deviceId;
};

class Session {
  public:
    explicit Session(SessionConfig config);
    // Stops the keep-alive first, then finishes the settings writes, then the engine.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    static std::string clientVersion();
    static bool isWellFormedGateway(const std::string& gateway);

    // Gets the stored password within reach before the first read that may not wait for it: a
    // password left in the settings file moves into the keyring, an erasure the keyring missed
    // is made, and the keyring is asked for the stored one. Off the caller's thread in the
    // window; `ready` is called on the caller's loop (at once when the keyring has no part).
    // `note` tells what the user should hear of it, when anything.
    void preparePassword(std::function<void(const std::string& note)> ready);

    const std::string& dataDir() const { return config_.dataDir; }
    const ClientSettings& settings() const { return *settings_; }
    GatewayCertificates& certificates() { return *certificates_; }
    std::string identityFile() const;
    const std::string& deviceId();

    // ---- login ----
    struct LoginInput {
        std::string account;
        std::string password;
        // Given by the user: the login goes to this gateway and nowhere else. Empty: the
        // stored one is asked first, else the gateway is found on the network.
        std::string gateway;
        bool gatewayGiven = false;
    };
    struct LoginResult {
        bool ok = false;
        // 0 on success; else the engine's negative code (the JSON "result").
        int code = 0;
        // The localised message of a failure; no value for a code that has none.
        std::optional<std::string> message;
        // The engine's account of the failure (the step, host:port, the system's words).
        std::string detail;
        std::string gateway;
        // No request went out: a check before it failed.
        bool notSent = false;
        // The account was online at the gateway: it checked nothing.
        bool alreadyOnline = false;
        // What was stored: after a login the gateway accepted, the login; after finding it
        // online, only what was missing (see passwordUnchecked).
        bool stored = false;
        // The typed password was stored while the gateway did not check it.
        bool passwordUnchecked = false;
        // Why a store failed: the path and the reason.
        std::string storeError;
        // Where the password went, when the user should hear of it (the keyring refused it).
        std::string passwordNote;
        EngineOutcome outcome;
    };
    void login(const LoginInput& input, std::function<void(const LoginResult&)> done);
    // The result of a login stopped by a check before any request went out.
    static LoginResult notSent(const std::string& message, const std::string& gateway);

    // ---- logout ----
    struct LogoutResult {
        bool ok = false;
        int code = 0;
        std::optional<std::string> message;
        std::string detail;
        std::string gateway;
        // The settings were written (the logged-out mark, then the gateway forgotten).
        bool saved = true;
        std::string saveError;
    };
    // Ends the login at `gateway` (empty: the stored one). The gateway is always asked, whatever
    // a settings write gives; a failed write is reported with the result. For the stored login a
    // keep-alive elsewhere is told first that this logout is meant, and this process's own
    // keep-alive stops.
    // `thisLogin`: the caller's own login (the window's), treated as the stored one even when the
    // settings cannot be read.
    void logout(const std::string& gateway, bool thisLogin,
                std::function<void(const LogoutResult&)> done);

    // ---- status ----
    enum class State { Online, NotLoggedIn, NoAnswer };
    struct StatusResult {
        bool ok = false;
        State state = State::NoAnswer;
        std::string gateway;
        std::string timeText;
        std::string flowText;
        // Whether each figure is a plain count (only then is it offered as a number).
        bool timeIsCount = true;
        bool flowIsCount = true;
        std::string detail;
    };
    void queryStatus(const std::string& gateway, std::function<void(const StatusResult&)> done);

    // ---- switches ----
    struct SwitchResult {
        bool ok = false;
        // Sign-in or reconnect asked for with no password stored and none given: nothing was
        // changed.
        bool needsPassword = false;
        // A password was stored with the switch.
        bool passwordStored = false;
        std::string error;
        // Where the password went or what became of it, when the user should hear of it.
        std::string note;
        ClientSettings::Switches now;
    };
    // Whether turning `which` on needs a password given with it (none is stored, and this
    // process knows none the gateway accepted).
    bool switchNeedsPassword(ClientSettings::Switch which, bool on) const;
    // Sets the switch by the rules of ClientSettings. Turning sign-in or reconnect on when no
    // password is stored takes `password`, else the one the gateway accepted in this process's
    // last login; with neither, nothing changes (needsPassword).
    void setSwitch(ClientSettings::Switch which, bool on,
                   const std::optional<std::string>& password,
                   std::function<void(const SwitchResult&)> done);

    // ---- the keep-alive ----
    struct Event {
        KeepAlive::Event event;
        // The event in words, localised, for a log line or a status line.
        std::string text;
    };
    using Listener = std::function<void(const Event&)>;
    // Also starts following NetworkManager (watchConnectivity), whose verdicts come as events.
    void setListener(Listener listener);
    // The service: restores the stored login, signs in, or waits for a login.
    bool startKeepAlive();
    // Keeps `gateway` alive from now on (after a login, `afterLogin`, or a restore).
    void keepAliveWith(const std::string& gateway, bool afterLogin);
    void stopKeepAlive();
    KeepAlive::State keepAliveState() const;
    // A network change was seen (the window's own monitor, or this session's).
    void networkChanged();
    // Why network changes are not watched (the routing socket could not be had); empty when
    // they are or were not asked for.
    const std::string& networkWatchProblem() const { return networkWatchProblem_; }
    // Another process changed the settings file.
    void settingsChanged();
    // NetworkManager's last verdict (Absent while it is not watched or not there).
    ConnectivityWatcher::State connectivity() const;
    // Who keeps the login of this data folder alive: this process, another (described), or
    // nobody.
    struct Keeper {
        bool anyone = false;
        bool thisProcess = false;
        std::string who;  // "tavex watch (pid 4242)"
    };
    Keeper keeper() const;
    // Makes this process the keeper if nobody is; true when it is.
    bool takeKeeping();

    // ---- the version check ----
    // Made on first use with the push service, the device identifier and the documents folder;
    // null when no push service is configured or the user turned "version-check" off (asked
    // anew at each call: another process may turn it on or off).
    UpdateManager* updateManager();

    // True while a settings write asked for has not been delivered.
    bool writing() const;
    // For a process about to end at once (an interrupt): nothing more is delivered.
    void abandon();

    // ---- texts ----
    // A login failure's message, with the hint a user needs (the probe not intercepted, the
    // gateway's login port failing).
    static std::string loginFailureText(const LoginResult& result);
    std::string describe(const KeepAlive::Event& event) const;

  private:
    void makeEngine();
    SessionEngine& engineFor(const LoginInput& input);
    bool onLocalNetwork() const;
    std::string currentSsid() const;
    void loginDone(const LoginInput& input, const EngineOutcome& outcome,
                   const std::function<void(const LoginResult&)>& done);
    void makeKeepAlive();
    void emitEvent(const KeepAlive::Event& event);
    void startConnectivityWatch();
    void onConnectivity(const ConnectivityWatcher::Report& report);
    // A login went through: NetworkManager is asked to check again, and its "full" confirms it.
    void confirmAfterLogin();

    SessionConfig config_;
    // First made, last gone: every settings object of the session uses it.
    std::unique_ptr<PasswordKeyring> keyring_;
    std::unique_ptr<ClientSettings> settings_;
    std::unique_ptr<GatewayCertificates> certificates_;
    std::unique_ptr<SettingsWriter> writer_;
    std::unique_ptr<KeepAliveOwnership> ownership_;
    std::unique_ptr<SessionEngine> engine_;
    EngineWorker* worker_ = nullptr;  // engine_, when it is the real worker
    // A login at a gateway the user named goes through an engine whose probe asks that gateway.
    std::unique_ptr<EngineWorker> namedGatewayWorker_;
    std::optional<std::string> deviceId_;
    std::unique_ptr<KeepAlive::Timer> timer_;
    std::unique_ptr<KeepAlive> keepAlive_;
    std::unique_ptr<NetworkChangeMonitor> monitor_;
    std::unique_ptr<SourceWatch> monitorWatch_;
    std::unique_ptr<ConnectivityWatcher> connectivity_;
    std::unique_ptr<SourceWatch> connectivityDriver_;
    bool awaitingConfirmation_ = false;
    bool connectivitySeen_ = false;  // NetworkManager has given a verdict (and not left since)
    std::unique_ptr<UpdateManager> updates_;
    Listener listener_;
    std::string networkWatchProblem_;
    // The password of this process's last login the gateway accepted, for a switch that needs
    // one: never written unless a switch asks for it.
    std::optional<std::string> acceptedPassword_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavex
