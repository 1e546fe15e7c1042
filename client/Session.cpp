#include "Session.h"

#include <unistd.h>

#include "EngineResult.h"
#include "EngineWorker.h"
#include "EventLoop.h"
#include "GatewayCertificates.h"
#include "KeepAliveOwnership.h"
#include "Localization.h"
#include "LoginPreflight.h"
#include "NetworkChangeMonitor.h"
#include "PasswordKeyring.h"
#include "PrivateFiles.h"
#include "QtText.h"
#include "Reachability.h"
#include "SettingsWriter.h"
#include "SvUDIDTools.h"
#include "TavexAuth.h"
#include "UpdateManager.h"
#include "WiFiChecker.h"

namespace tavex {

namespace {

std::string tr(const char* text) {
    return translate("Session", text);
}

// A figure with its unit, as the gateway gave it; a blank one is said to be unknown rather than
// left as a gap before the unit.
std::string figureText(const std::string& text, const std::string& unit) {
    return text.empty() ? tr("unknown") : text + " " + unit;
}

// A result that comes after the session went, or after abandon(), is not delivered.
bool gone(const std::weak_ptr<bool>& alive) {
    const auto a = alive.lock();
    return !a || !*a;
}

bool isRefusal(int code) {
    return code <= engine_result::kIpNotAllowed && code >= engine_result::kPortalMessage;
}

// The message of a failed login, with what the user needs to know beyond the code: whether the
// gateway's login port failed, or no portal answered the search at all. No value for a code
// that has no message.
std::optional<std::string> failureText(const EngineOutcome& o, bool searched) {
    if (!o.message) return std::nullopt;
    const std::string base = *o.message;
    if (o.code == engine_result::kNoPortal && o.reachedGateway) {
        if (o.certificateSha256.empty())
            return arg(tr("The gateway %1 was found, but the secure connection to its login port "
                          "failed (see --verbose for why)."),
                       {o.gateway});
        return arg(tr("The gateway %1 did not answer the login as a gateway does."), {o.gateway});
    }
    if (searched && !o.reachedGateway &&
        (o.code == engine_result::kNoPortal || o.code == engine_result::kAlreadyOpen))
        return base + " " +
               tr("No login portal took the probe, so this machine may be online already (logged "
                  "in from a browser, say): then nothing needs doing. To log in at a gateway you "
                  "know, name it: tavex login --gateway HOST[:PORT].");
    return base;
}

}  // namespace

Session::Session(SessionConfig config) : config_(std::move(config)) {
    PasswordKeyring::Options k;
    k.enabled = config_.useKeyring;
    k.timeout = std::chrono::milliseconds(std::max(1, config_.keyringTimeoutMs));
    // The window reads what the keyring last said; it asks it on the writer's thread.
    k.mayBlockReads = !config_.window;
    keyring_ = std::make_unique<PasswordKeyring>(k);
    settings_ = std::make_unique<ClientSettings>(config_.dataDir, keyring_.get());
    certificates_ =
        std::make_unique<GatewayCertificates>(settings_->filePath(), [settings = settings_.get()] {
            return settings->switchOn(ClientSettings::Switch::StrictCertificate);
        });
    // The window never waits for the file's lock on its GUI thread; the command line may.
    writer_ = std::make_unique<SettingsWriter>(config_.dataDir, config_.window, keyring_.get());
    ownership_ = std::make_unique<KeepAliveOwnership>(config_.dataDir, config_.program);
    if (config_.sessionEngine) engine_ = std::move(config_.sessionEngine);
    if (config_.deviceId) deviceId_ = config_.deviceId;
}

void Session::setListener(Listener listener) {
    listener_ = std::move(listener);
    // Watched from when someone listens, in the listener's event loop (the command line makes
    // its loop just before).
    if (listener_ && config_.watchConnectivity && !connectivity_) startConnectivityWatch();
}

Session::~Session() {
    *alive_ = false;
    connectivityDriver_.reset();
    connectivity_.reset();
    // Nothing may touch the engine or the settings once they are going.
    if (keepAlive_) keepAlive_->stop();
    keepAlive_.reset();
    monitorWatch_.reset();
    monitor_.reset();
    timer_.reset();
    updates_.reset();
    writer_.reset();
    namedGatewayWorker_.reset();
    engine_.reset();
    ownership_.reset();
    certificates_.reset();
    settings_.reset();
    keyring_.reset();
}

void Session::preparePassword(std::function<void(const std::string& note)> ready) {
    if (!settings_->passwordNeedsKeyring()) {
        if (ready) ready(std::string());
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    writer_->run([](ClientSettings& s) { return SettingsWriter::outcome(s.tidyPassword(), s); },
                 [alive, ready](const SettingsWriter::Result& w) {
                     if (gone(alive)) return;
                     std::string note = w.note;
                     if (!w.ok) note = arg(tr("The settings could not be saved: %1"), {w.error});
                     if (ready) ready(note);
                 });
}

std::string Session::clientVersion() {
    return std::string(TavexAuth::kClientVersion);
}

bool Session::isWellFormedGateway(const std::string& gateway) {
    return TavexAuth::isWellFormedGateway(gateway);
}

std::string Session::identityFile() const {
    return config_.dataDir + '/' + SvUDIDTools::kStoreFileName;
}

const std::string& Session::deviceId() {
    if (!deviceId_) {
        ensurePrivateDirectory(config_.dataDir);
        deviceId_ = SvUDIDTools(identityFile()).UDID();
    }
    return *deviceId_;
}

void Session::makeEngine() {
    if (engine_) return;
    auto worker = std::make_unique<EngineWorker>(config_.engine, deviceId());
    worker->trustOnFirstUse(certificates_.get());
    worker_ = worker.get();
    engine_ = std::move(worker);
}

SessionEngine& Session::engineFor(const LoginInput& input) {
    makeEngine();
    if (!input.gatewayGiven || !worker_) return *engine_;
    // The engine searches when the gateway it was given does not know the login yet. A gateway
    // the user named must be the one used, so the search asks that gateway itself (which
    // answers "/" with its portal page) rather than the public probe host.
    EngineConfig config = config_.engine;
    const std::string& named = input.gateway;
    config.probeHost = hostPart(named);
    config.probePort = portPart(named);
    namedGatewayWorker_ = std::make_unique<EngineWorker>(config, deviceId());
    namedGatewayWorker_->trustOnFirstUse(certificates_.get());
    return *namedGatewayWorker_;
}

bool Session::onLocalNetwork() const {
    if (config_.onLocalNetwork) return config_.onLocalNetwork();
    if (config_.skipNetworkCheck) return true;
    const Reachability& r =
        config_.reachability ? *config_.reachability : Reachability::sharedReachability();
    return WiFiChecker(r).isWiFiEnable();
}

std::string Session::currentSsid() const {
    if (config_.ssid) return config_.ssid();
    const Reachability& r =
        config_.reachability ? *config_.reachability : Reachability::sharedReachability();
    return WiFiChecker(r).currentSSID().value_or(std::string());
}

// ---- login ----------------------------------------------------------------------------------

void Session::login(const LoginInput& input, std::function<void(const LoginResult&)> done) {
    SessionEngine& engine = engineFor(input);
    const bool onNetwork = onLocalNetwork();
    LoginRequest request;
    // A gateway the caller knows (the window's lost login) goes first, else the stored one.
    request.gateway =
        !input.gateway.empty() ? input.gateway : settings_->storedGateway().value_or(std::string());
    request.account = input.account;
    request.password = input.password;
    request.ssid = onNetwork ? currentSsid() : std::string();
    request.report = settings_->switchOn(ClientSettings::Switch::Report);
    LoginPreflight::Input checks{onNetwork, input.account, input.password, engine.deviceIds(),
                                 request.ssid};
    if (auto problem = LoginPreflight::firstProblem(checks)) {
        done(notSent(*problem, request.gateway));
        return;
    }
    const bool searched = request.gateway.empty();
    std::weak_ptr<bool> alive = alive_;
    engine.login(request, [this, alive, input, searched, done](const EngineOutcome& o) {
        if (gone(alive)) return;
        EngineOutcome outcome = o;
        if (!outcome.ok) outcome.message = failureText(outcome, searched);
        loginDone(input, outcome, done);
    });
}

Session::LoginResult Session::notSent(const std::string& message, const std::string& gateway) {
    LoginResult r;
    r.code = engine_result::kNetworkError;
    r.message = message;
    r.gateway = gateway;
    r.notSent = true;
    return r;
}

void Session::loginDone(const LoginInput& input, const EngineOutcome& outcome,
                        const std::function<void(const LoginResult&)>& done) {
    LoginResult r;
    r.ok = outcome.ok;
    r.code = outcome.code;
    r.message = outcome.message;
    r.detail = outcome.detail;
    r.gateway = outcome.gateway;
    r.alreadyOnline = outcome.alreadyOnline;
    r.outcome = outcome;
    if (!outcome.ok) {
        done(r);
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    const std::string gateway = outcome.gateway;
    if (outcome.alreadyOnline) {
        // The gateway checked nothing: only what is missing is filled in.
        writer_->run(
            [gateway, input](ClientSettings& s) {
                SettingsWriter::Result w;
                w.ok = s.storeMissing(gateway, input.account, input.password, &w.wrote,
                                      &w.passwordStored);
                if (!w.ok) w.error = s.lastError();
                w.note = s.passwordNote();
                return w;
            },
            [alive, r, done](const SettingsWriter::Result& w) mutable {
                if (gone(alive)) return;
                r.stored = w.ok && w.wrote;
                r.passwordUnchecked = w.ok && w.passwordStored;
                if (!w.ok) r.storeError = w.error;
                r.passwordNote = w.note;
                done(r);
            });
        return;
    }
    // Kept in memory only: a switch that needs the password may store it later.
    acceptedPassword_ = input.password;
    writer_->run(
        [gateway, input](ClientSettings& s) {
            return SettingsWriter::outcome(s.storeLogin(gateway, input.account, input.password), s);
        },
        [this, alive, r, done](const SettingsWriter::Result& w) mutable {
            if (gone(alive)) return;
            r.stored = w.ok;
            if (!w.ok) r.storeError = w.error;
            r.passwordNote = w.note;
            done(r);
            // Asked once the login has been told: NetworkManager's answer can come back within
            // milliseconds, and a confirmation that came before the login was known would be
            // lost (the window's store runs on its own thread and may take longer).
            if (!gone(alive)) confirmAfterLogin();
        });
}

// ---- logout ---------------------------------------------------------------------------------

void Session::logout(const std::string& gateway, bool thisLogin,
                     std::function<void(const LogoutResult&)> done) {
    makeEngine();
    const std::optional<std::string> stored = settings_->storedGateway();
    LogoutResult r;
    r.gateway = gateway.empty() ? stored.value_or(std::string()) : gateway;
    if (r.gateway.empty()) {
        r.code = engine_result::kNetworkError;
        r.message = tr("No login is stored; nothing to log out.");
        done(r);
        return;
    }
    // The stored login is the one a keep-alive keeps: its end must not be taken for a loss.
    const bool ofStored = thisLogin || (stored && *stored == r.gateway);
    // Nothing is kept alive here after it: another process may keep the next login.
    if (ofStored) stopKeepAlive();
    std::weak_ptr<bool> alive = alive_;
    auto finish = [this, alive, ofStored, done](LogoutResult r, const EngineOutcome& o) {
        r.ok = o.ok;
        r.code = o.code;
        r.message = o.message;
        r.detail = o.detail;
        if (!ofStored) {
            done(r);
            return;
        }
        const bool ok = o.ok;
        writer_->run(
            [ok](ClientSettings& s) {
                // After a logout no gateway to restore; after a failed one the login stays.
                return SettingsWriter::outcome(
                    ok ? s.forgetGateway(true) : s.setLoggedOutOnPurpose(false), s);
            },
            [alive, r, done](const SettingsWriter::Result& w) mutable {
                if (gone(alive)) return;
                if (!w.ok && r.saved) {
                    r.saved = false;
                    r.saveError = w.error;
                }
                done(r);
            });
    };
    auto send = [this, alive, finish](LogoutResult r) {
        engine_->logout(r.gateway, [alive, finish, r](const EngineOutcome& o) {
            if (!gone(alive)) finish(r, o);
        });
    };
    if (!ofStored) {
        send(r);
        return;
    }
    // Marked before the request goes out, so that a keep-alive elsewhere that sees the login
    // end waits instead of logging in again. The gateway is asked whatever the write gives: a
    // full or read-only folder must not keep the user logged in.
    writer_->run(
        [](ClientSettings& s) { return SettingsWriter::outcome(s.setLoggedOutOnPurpose(true), s); },
        [alive, r, send](const SettingsWriter::Result& w) mutable {
            if (gone(alive)) return;
            if (!w.ok) {
                r.saved = false;
                r.saveError = w.error;
            }
            send(r);
        });
}

// ---- status ---------------------------------------------------------------------------------

void Session::queryStatus(const std::string& gateway,
                          std::function<void(const StatusResult&)> done) {
    makeEngine();
    std::weak_ptr<bool> alive = alive_;
    engine_->queryStatus(gateway, [alive, gateway, done](const EngineOutcome& o) {
        if (gone(alive)) return;
        StatusResult r;
        r.ok = o.ok;
        r.gateway = gateway;
        using Outcome = IEngineDiagnostics::StatusOutcome;
        r.state = o.ok                               ? State::Online
                  : o.status == Outcome::NotLoggedIn ? State::NotLoggedIn
                                                     : State::NoAnswer;
        r.timeText = o.timeText;
        r.flowText = o.flowText;
        r.timeIsCount = o.timeIsCount;
        r.flowIsCount = o.flowIsCount;
        r.detail = o.detail;
        done(r);
    });
}

// ---- switches -------------------------------------------------------------------------------

bool Session::switchNeedsPassword(ClientSettings::Switch which, bool on) const {
    const bool needs =
        which == ClientSettings::Switch::SignIn || which == ClientSettings::Switch::Reconnect;
    return needs && on && !settings_->storedPassword() && !acceptedPassword_;
}

void Session::setSwitch(ClientSettings::Switch which, bool on,
                        const std::optional<std::string>& password,
                        std::function<void(const SwitchResult&)> done) {
    using S = ClientSettings::Switch;
    std::optional<std::string> keep = password;
    if (keep && keep->empty()) keep.reset();
    // Off means nothing more is sent: a check under way is dropped at once.
    if (which == S::VersionCheck && !on && updates_) updates_->cancel();
    std::weak_ptr<bool> alive = alive_;
    const std::optional<std::string> accepted = acceptedPassword_;
    writer_->run(
        [which, on, keep, accepted](ClientSettings& s) {
            // What signs in or reconnects by itself must have a password to do it with;
            // "remember" keeps the one the gateway accepted in this run. Whether one is stored
            // is asked here, where the keyring may be waited for.
            std::optional<std::string> given = keep;
            const bool wantsPassword =
                on && ClientSettings::usesPassword(which) && !given && !s.loadPassword();
            if (wantsPassword) given = accepted;
            if (wantsPassword && !given && which != S::Remember) {
                SettingsWriter::Result w;
                w.ok = false;
                w.needsPassword = true;
                return w;
            }
            SettingsWriter::Result w = SettingsWriter::outcome(s.setSwitch(which, on, given), s);
            w.passwordStored = w.ok && given.has_value();
            return w;
        },
        [this, alive, which, done](const SettingsWriter::Result& w) {
            if (gone(alive)) return;
            SwitchResult r;
            r.ok = w.ok;
            r.needsPassword = w.needsPassword;
            r.error =
                w.needsPassword
                    ? arg(tr("No password is stored, and '%1' needs one to log in by itself."),
                          {ClientSettings::nameOf(which)})
                    : w.error;
            r.passwordStored = w.passwordStored;
            r.note = w.note;
            r.now = settings_->switches();
            done(r);
        });
}

// ---- the keep-alive -------------------------------------------------------------------------

void Session::makeKeepAlive() {
    if (keepAlive_) return;
    makeEngine();
    timer_ = config_.makeTimer ? config_.makeTimer() : nullptr;
    if (!timer_) timer_ = currentLoop().makeTimer();
    KeepAlive::Config c;
    c.intervalSeconds = std::max(1, config_.intervalSeconds);
    c.onLocalNetwork = [this] { return onLocalNetwork(); };
    c.ssid = [this] { return currentSsid(); };
    // A refusal of the account is the window user's to read, not something to retry behind
    // their back; the service keeps trying, with back-off, and waits when there is nothing.
    c.stopWhenRefused = config_.window;
    c.waitForLogin = !config_.window;
    c.mayLogIn = [this] { return ownership_->tryTake(); };
    c.keeper = [this] { return keeper().who; };
    c.nowMs = config_.nowMs;
    c.writer = writer_.get();
    if (config_.window && keyring_->enabled())
        c.loadPassword = [this](std::function<void()> ready) {
            std::weak_ptr<bool> alive = alive_;
            writer_->run(
                [](ClientSettings& s) {
                    s.loadPassword();
                    return SettingsWriter::Result{};
                },
                [alive, ready](const SettingsWriter::Result&) {
                    if (!gone(alive)) ready();
                });
        };
    keepAlive_ = std::make_unique<KeepAlive>(*settings_, *engine_, *timer_, c,
                                             [this](const KeepAlive::Event& e) { emitEvent(e); });
    if (config_.watchNetworkChanges) {
        monitor_ = std::make_unique<NetworkChangeMonitor>(
            [this](NetworkChangeMonitor::Change) { networkChanged(); });
        // Without the kernel's notices the interval still notices a new network.
        if (monitor_->start(&networkWatchProblem_))
            monitorWatch_ = currentLoop().watch(*monitor_);
        else
            monitor_.reset();
    }
}

void Session::emitEvent(const KeepAlive::Event& event) {
    // Nothing to keep alive in the window: another process may keep the next login.
    if (event.kind == KeepAlive::Event::Kind::Ended) ownership_->release();
    if (event.kind == KeepAlive::Event::Kind::LoggedIn) confirmAfterLogin();
    if (listener_) listener_({event, describe(event)});
}

// ---- NetworkManager's verdict ---------------------------------------------------------------

void Session::startConnectivityWatch() {
    ConnectivityWatcher::Options o;
    o.busAddress = config_.connectivityBus;
    connectivity_ = std::make_unique<ConnectivityWatcher>(
        o, [this](const ConnectivityWatcher::Report& r) { onConnectivity(r); });
    // Without NetworkManager (or a system bus) the watcher says "absent" once and stays idle.
    if (!connectivity_->start()) return;
    connectivityDriver_ = currentLoop().watch(*connectivity_);
}

ConnectivityWatcher::State Session::connectivity() const {
    return connectivity_ ? connectivity_->state() : ConnectivityWatcher::State::Absent;
}

void Session::onConnectivity(const ConnectivityWatcher::Report& r) {
    using S = ConnectivityWatcher::State;
    using Kind = KeepAlive::Event::Kind;
    KeepAlive::Event e;
    e.text = r.detail;
    if (r.state == S::Full && awaitingConfirmation_) {
        awaitingConfirmation_ = false;
        e.kind = Kind::NetworkConfirmed;
        emitEvent(e);
        return;
    }
    // An answer to our own check says nothing new unless the state moved.
    if (r.checked) return;
    // A machine without NetworkManager hears nothing of it; one whose NetworkManager went away
    // hears that once.
    if ((r.state == S::Absent || r.state == S::Unknown) && !connectivitySeen_) return;
    connectivitySeen_ = r.state != S::Absent;
    if (r.state == S::Portal) {
        // Held at a portal: restore or sign in now rather than at the next tick.
        if (keepAlive_) keepAlive_->wake();
        e.kind = Kind::NetworkAsksForLogin;
    } else {
        e.kind = Kind::NetworkState;
        e.text = std::string(ConnectivityWatcher::name(r.state)) +
                 (r.detail.empty() ? std::string() : std::string(": ") + e.text);
    }
    emitEvent(e);
}

void Session::confirmAfterLogin() {
    if (!connectivity_ || !connectivity_->isRunning()) return;
    awaitingConfirmation_ = true;
    // Called outside the watcher's own callbacks: its driver is set again for the question.
    if (connectivity_->checkNow() && connectivityDriver_) connectivityDriver_->rearm();
}

bool Session::startKeepAlive() {
    makeKeepAlive();
    return keepAlive_->start();
}

void Session::keepAliveWith(const std::string& gateway, bool afterLogin) {
    makeKeepAlive();
    keepAlive_->startWith(gateway, afterLogin);
}

void Session::stopKeepAlive() {
    if (keepAlive_) keepAlive_->stop();
    ownership_->release();
}

KeepAlive::State Session::keepAliveState() const {
    return keepAlive_ ? keepAlive_->state() : KeepAlive::State::Idle;
}

void Session::networkChanged() {
    if (keepAlive_) keepAlive_->networkChanged();
}

void Session::settingsChanged() {
    if (keepAlive_) keepAlive_->settingsChanged();
}

Session::Keeper Session::keeper() const {
    Keeper k;
    k.thisProcess = ownership_->held();
    if (k.thisProcess) {
        k.anyone = true;
        k.who = KeepAliveOwnership::describe({::getpid(), config_.program});
        return k;
    }
    if (auto h = KeepAliveOwnership::holder(config_.dataDir)) {
        k.anyone = true;
        k.who = KeepAliveOwnership::describe(*h);
    }
    return k;
}

bool Session::takeKeeping() {
    return ownership_->tryTake();
}

// ---- the version check ----------------------------------------------------------------------

UpdateManager* Session::updateManager() {
    if (config_.pushUrl.empty()) return nullptr;
    if (!settings_->switchOn(ClientSettings::Switch::VersionCheck)) return nullptr;
    if (!updates_) {
        UpdateManager::Config c;
        c.request = UpdateManager::requestConfig(qs(config_.pushUrl), qs(deviceId()));
        c.documentsDir = qs(config_.documentsDir.empty() ? config_.dataDir + "/Documents"
                                                         : config_.documentsDir);
        c.companionInstalled = config_.companionInstalled;
        updates_ = std::make_unique<UpdateManager>(c);
    }
    return updates_.get();
}

bool Session::writing() const {
    return writer_->busy();
}

void Session::abandon() {
    *alive_ = false;
    if (worker_) worker_->abandon();
    if (namedGatewayWorker_) namedGatewayWorker_->abandon();
}

// ---- texts ----------------------------------------------------------------------------------

std::string Session::loginFailureText(const LoginResult& result) {
    return result.message.value_or(
        arg(translate("TavexCli", "login error code:%1"), {std::to_string(result.code)}));
}

std::string Session::describe(const KeepAlive::Event& e) const {
    using Kind = KeepAlive::Event::Kind;
    const std::string& gw = e.gateway;
    switch (e.kind) {
        case Kind::Restoring:
            return arg(tr("Restoring the login at %1"), {gw});
        case Kind::Online:
            return arg(tr("Online: %1, %2"), {figureText(e.outcome.timeText, L("Min")),
                                              figureText(e.outcome.flowText, L("MByte"))});
        case Kind::StatusLost:
            if (e.again)
                return arg(tr("The gateway %1 lost the login it had just accepted; waiting before "
                              "the next."),
                           {gw});
            return e.outcome.status == IEngineDiagnostics::StatusOutcome::NotLoggedIn
                       ? arg(tr("The gateway %1 no longer has this login."), {gw})
                       : arg(tr("The gateway %1 did not answer."), {gw});
        case Kind::LoggingIn:
            return gw.empty() ? tr("Finding the gateway and logging in")
                              : arg(tr("Logging in at %1"), {gw});
        case Kind::LoggedIn:
            return arg(tr("Logged in at %1"), {gw});
        case Kind::AlreadyOnline:
            return arg(tr("Already online at %1"), {gw});
        case Kind::LoginFailed: {
            const std::string text = failureText(e.outcome, false)
                                         .value_or(arg(translate("TavexCli", "login error code:%1"),
                                                       {std::to_string(e.outcome.code)}));
            return isRefusal(e.outcome.code) ? arg(tr("Login refused: %1"), {text})
                                             : arg(tr("Login failed: %1"), {text});
        }
        case Kind::LoginNotPossible:
            if (config_.window || e.again) return e.text;
            return e.text + " " +
                   tr("(the stored account and password are used: 'tavex set remember on', "
                      "then 'tavex login'; or 'tavex set reconnect on', which asks for the "
                      "password)");
        case Kind::SettingsNotSaved:
            return arg(tr("The login could not be stored: %1"), {e.text});
        case Kind::RetryIn:
            return arg(tr("Trying again in %1 s"), {std::to_string(e.seconds)});
        case Kind::Paused:
            return tr(
                "Logged out on purpose; waiting for the next login before keeping it "
                "alive.");
        case Kind::Resumed:
            return arg(tr("A new login at %1; keeping it alive."), {gw});
        case Kind::NetworkChanged:
            return tr("The network changed; checking soon.");
        case Kind::NothingToWatch:
            return tr(
                "Nothing to keep alive yet: no stored login, and 'sign-in' is off. "
                "Waiting for a login.");
        case Kind::Ended:
            return e.ok ? std::string() : tr("Reconnect is off; the login is not kept alive.");
        case Kind::Waiting:
            return e.text;
        case Kind::KeptElsewhere:
            return arg(tr("%1 keeps the login alive; following its status."),
                       {e.text.empty() ? tr("Another process") : e.text});
        case Kind::LoggedOutMeanwhile:
            return arg(tr("A logout came while logging in at %1; that login is ended again."),
                       {gw});
        case Kind::NetworkAsksForLogin:
            return tr("NetworkManager finds that this network asks for a login.");
        case Kind::NetworkConfirmed:
            return tr("NetworkManager confirms full connectivity since the login.");
        case Kind::NetworkState:
            return arg(tr("NetworkManager's connectivity: %1"), {e.text});
    }
    return std::string();
}

}  // namespace tavex
