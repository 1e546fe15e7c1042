#include "KeepAlive.h"

#include <chrono>
#include <utility>

#include "ClientSettings.h"
#include "EngineResult.h"
#include "Localization.h"
#include "LoginPreflight.h"
#include "SettingsWriter.h"

namespace tavex {

KeepAlive::KeepAlive(ClientSettings& settings, SessionEngine& engine, Timer& timer, Config config,
                     Listener listener)
    : settings_(settings),
      engine_(engine),
      timer_(timer),
      config_(std::move(config)),
      listener_(std::move(listener)),
      backoff_(config_.intervalSeconds) {}

namespace {

std::string tr(const char* text) {
    return translate("KeepAlive", text);
}

}  // namespace

void KeepAlive::emitEvent(Event::Kind kind, Event event) {
    event.kind = kind;
    if (listener_) listener_(event);
}

void KeepAlive::emitEvent(Event::Kind kind) {
    emitEvent(kind, Event{});
}

void KeepAlive::after(int milliseconds, void (KeepAlive::*step)()) {
    std::weak_ptr<bool> alive = alive_;
    timer_.start(milliseconds, [this, alive, step] {
        if (alive.lock()) (this->*step)();
    });
}

int64_t KeepAlive::now() const {
    if (config_.nowMs) return config_.nowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool KeepAlive::mayLogIn() const {
    return !config_.mayLogIn || config_.mayLogIn();
}

bool KeepAlive::start() {
    gateway_ = settings_.storedGateway().value_or(std::string());
    if (!gateway_.empty()) {
        Event e;
        e.gateway = gateway_;
        emitEvent(Event::Kind::Restoring, e);
        check();
        return true;
    }
    if (settings_.switchOn(ClientSettings::Switch::SignIn)) {
        // A start signs in even after a deliberate logout in an earlier run; the mark only
        // keeps a running keep-alive from undoing that logout.
        signingIn_ = true;
        attemptLogin();
        return state_ != State::Ended;
    }
    emitEvent(Event::Kind::NothingToWatch);
    if (config_.waitForLogin) {
        wait(Wait::NothingStored, std::string());
        return true;
    }
    state_ = State::Ended;
    return false;
}

void KeepAlive::startWith(const std::string& gateway, bool afterLogin) {
    stop();
    gateway_ = gateway;
    backoff_.reset();
    recheck_ = false;
    online_ = false;
    justLoggedIn_ = afterLogin;
    if (afterLogin) lastLoginMs_ = now();
    state_ = State::Idle;
    check();
}

void KeepAlive::stop() {
    timer_.stop();
    state_ = State::Ended;
    *alive_ = false;
    alive_ = std::make_shared<bool>(true);
}

void KeepAlive::networkChanged() {
    if (state_ == State::Ended || state_ == State::Idle || state_ == State::Paused ||
        state_ == State::Waiting)
        return;
    emitEvent(Event::Kind::NetworkChanged);
    if (state_ == State::Checking || state_ == State::LoggingIn || state_ == State::Storing ||
        state_ == State::LoggingOut) {
        recheck_ = true;
        return;
    }
    // Each change in a burst pushes the check back, so a link that comes up, gets its address
    // and its route is checked once, after it has settled.
    after(kNetworkSettleMs, &KeepAlive::check);
}

void KeepAlive::wake() {
    switch (state_) {
        case State::Ended:
        case State::Idle:
        case State::Paused:
            return;
        case State::Waiting:
            waitTick();
            return;
        case State::Checking:
        case State::LoggingIn:
        case State::Storing:
        case State::LoggingOut:
            recheck_ = true;
            return;
        case State::Online:
        case State::WaitingToRetry:
        case State::Following:
            break;
    }
    timer_.stop();
    check();
}

void KeepAlive::settingsChanged() {
    switch (state_) {
        case State::Paused:
            pausedTick();
            break;
        case State::Waiting:
            waitTick();
            break;
        case State::Online:
        case State::WaitingToRetry:
        case State::Following:
            // A deliberate logout made elsewhere: no query of a login that is gone.
            if (settings_.loggedOutOnPurpose()) pause();
            break;
        default:
            break;
    }
}

void KeepAlive::check() {
    if (engine_.busy()) {
        // Someone else's login or logout is under way; look again at the next tick.
        after(config_.intervalSeconds * 1000, &KeepAlive::check);
        return;
    }
    if (gateway_.empty()) {
        attemptLogin();
        return;
    }
    // While following another keep-alive, take over as soon as it has gone.
    if (state_ != State::Following) mayLogIn();
    const bool following = state_ == State::Following;
    state_ = State::Checking;
    recheck_ = false;
    std::weak_ptr<bool> alive = alive_;
    engine_.queryStatus(gateway_, [this, alive, following](const EngineOutcome& o) {
        if (!alive.lock()) return;
        if (following && !o.ok) {
            // Still lost: the keeper is at it; nothing new to say.
            state_ = State::Following;
            after(config_.intervalSeconds * 1000, &KeepAlive::followTick);
            return;
        }
        onStatus(o);
    });
}

void KeepAlive::onStatus(const EngineOutcome& outcome) {
    Event e;
    e.gateway = gateway_;
    e.outcome = outcome;
    const bool rightAfterLogin = justLoggedIn_;
    justLoggedIn_ = false;
    if (outcome.ok) {
        backoff_.reset();
        state_ = State::Online;
        e.again = online_;
        online_ = true;
        emitEvent(Event::Kind::Online, e);
        if (recheck_) {
            after(kNetworkSettleMs, &KeepAlive::check);
        } else {
            after(config_.intervalSeconds * 1000, &KeepAlive::check);
        }
        return;
    }
    online_ = false;
    e.again = rightAfterLogin;
    emitEvent(Event::Kind::StatusLost, e);
    if (settings_.loggedOutOnPurpose()) {
        pause();
    } else if (settings_.switchOn(ClientSettings::Switch::Reconnect)) {
        // A gateway that forgets a login at once would get one a moment: wait, and longer
        // each time, as after a refusal.
        if (rightAfterLogin)
            retryLater();
        else
            attemptLogin();
    } else if (config_.waitForLogin) {
        wait(Wait::LostWithoutReconnect,
             tr("The login was lost and 'reconnect' is off: waiting for the next login."));
    } else {
        end(false);
    }
}

void KeepAlive::attemptLogin() {
    recheck_ = false;
    // Only the sign-in a start makes may end a deliberate logout; a reconnect never does.
    const bool signingIn = std::exchange(signingIn_, false);
    if (!signingIn && settings_.loggedOutOnPurpose()) {
        pause();
        return;
    }
    if (!mayLogIn()) {
        follow();
        return;
    }
    // Once an interval at most, whatever asks for it (a lost status, a network change).
    const int64_t intervalMs = int64_t(config_.intervalSeconds) * 1000;
    if (lastLoginMs_ && now() - *lastLoginMs_ < intervalMs) {
        const int64_t left = intervalMs - (now() - *lastLoginMs_);
        state_ = State::WaitingToRetry;
        Event e;
        e.seconds = int((left + 999) / 1000);
        emitEvent(Event::Kind::RetryIn, e);
        after(int(left), &KeepAlive::attemptLogin);
        return;
    }
    if (config_.loadPassword) {
        // The password may be in the keyring, which is asked off this thread first.
        state_ = State::LoggingIn;
        std::weak_ptr<bool> alive = alive_;
        config_.loadPassword([this, alive, signingIn] {
            if (alive.lock()) loginWithStored(signingIn);
        });
        return;
    }
    loginWithStored(signingIn);
}

void KeepAlive::loginWithStored(bool signingIn) {
    const StoredLogin stored = settings_.storedLogin();
    LoginRequest request;
    // The gateway of the lost login goes first: the engine asks it before searching.
    request.gateway = gateway_.empty() ? stored.gateway : gateway_;
    request.account = stored.account;
    request.password = stored.password.value_or(std::string());
    const bool onNetwork = config_.onLocalNetwork();
    request.ssid = onNetwork ? config_.ssid() : std::string();
    request.report = settings_.switchOn(ClientSettings::Switch::Report);
    LoginPreflight::Input input{onNetwork, request.account, request.password, engine_.deviceIds(),
                                request.ssid};
    if (auto problem = LoginPreflight::firstProblem(input)) {
        Event e;
        e.text = *problem;
        if (request.password.empty() &&
            settings_.passwordPlace() == ClientSettings::PasswordPlace::Keyring) {
            // Stored, but where it cannot be read now (a keyring still locked, one that does
            // not answer): not something "remember" or a new login would mend.
            e.again = true;
            e.text =
                arg(tr("The password is in the desktop keyring, which cannot be read now (%1); "
                       "waiting for it."),
                    {settings_.keyringProblem()});
        }
        emitEvent(Event::Kind::LoginNotPossible, e);
        // Without an account or a password no attempt can succeed until one is stored:
        // trying again on a timer would only pretend.
        if (onNetwork && (request.account.empty() || request.password.empty())) {
            if (config_.waitForLogin)
                wait(Wait::NoPassword, std::string());
            else
                end(false);
            return;
        }
        retryLater();
        return;
    }
    state_ = State::LoggingIn;
    lastLoginMs_ = now();
    Event e;
    e.gateway = request.gateway;
    emitEvent(Event::Kind::LoggingIn, e);
    std::weak_ptr<bool> alive = alive_;
    ownSignIn_ = signingIn;
    engine_.login(request, [this, alive, request](const EngineOutcome& o) {
        if (alive.lock()) onLogin(request, o);
    });
}

void KeepAlive::onLogin(const LoginRequest& request, const EngineOutcome& outcome) {
    Event e;
    e.outcome = outcome;
    e.gateway = outcome.gateway;
    if (!outcome.ok) {
        emitEvent(Event::Kind::LoginFailed, e);
        // A refusal is the gateway's answer about the account itself; everything else (no
        // network, no gateway found, a failed exchange) may pass.
        const bool refused = outcome.code <= engine_result::kIpNotAllowed;
        if (refused && config_.stopWhenRefused) {
            end(false);
        } else {
            retryLater();
        }
        return;
    }
    gateway_ = outcome.gateway;
    if (outcome.alreadyOnline) {
        emitEvent(Event::Kind::AlreadyOnline, e);
        loggedIn(request.account, outcome, true, std::string());
        return;
    }
    // Only what the gateway accepted is stored, and only while no deliberate logout came
    // meanwhile: the switch and the mark are read under the lock the record is written under.
    state_ = State::Storing;
    const std::string gateway = gateway_;
    auto done = [this, alive = std::weak_ptr<bool>(alive_), request,
                 outcome](const SettingsWriter::Result& r) {
        if (!alive.lock()) return;
        if (r.ok && r.store == ClientSettings::Store::LoggedOutMeanwhile) {
            undoLogin(outcome);
            return;
        }
        loggedIn(request.account, outcome, r.ok, r.error);
    };
    const bool signIn = ownSignIn_;
    auto job = [gateway, request, signIn](ClientSettings& s) {
        SettingsWriter::Result r;
        r.store = signIn ? (s.storeLogin(gateway, request.account, request.password)
                                ? ClientSettings::Store::Stored
                                : ClientSettings::Store::Failed)
                         : s.storeKeepAliveLogin(gateway, request.account, request.password);
        r.ok = r.store != ClientSettings::Store::Failed;
        if (!r.ok) r.error = s.lastError();
        return r;
    };
    if (config_.writer) {
        config_.writer->run(job, done);
    } else {
        done(job(settings_));
    }
}

void KeepAlive::loggedIn(const std::string& account, const EngineOutcome& outcome, bool stored,
                         const std::string& error) {
    (void)account;
    Event e;
    e.outcome = outcome;
    e.gateway = gateway_;
    if (!outcome.alreadyOnline) emitEvent(Event::Kind::LoggedIn, e);
    if (!stored) {
        Event failed;
        failed.gateway = gateway_;
        failed.text = error;
        emitEvent(Event::Kind::SettingsNotSaved, failed);
    }
    if (!outcome.certificateNotSaved.empty()) {
        Event failed;
        failed.gateway = gateway_;
        failed.text = outcome.certificateNotSaved;
        emitEvent(Event::Kind::SettingsNotSaved, failed);
    }
    // Show the new login's figures at once; a loss right away backs off.
    justLoggedIn_ = !outcome.alreadyOnline;
    online_ = false;
    check();
}

void KeepAlive::undoLogin(const EngineOutcome& outcome) {
    // The user logged out while this login was under way: their logout stands.
    Event e;
    e.gateway = outcome.gateway;
    emitEvent(Event::Kind::LoggedOutMeanwhile, e);
    state_ = State::LoggingOut;
    std::weak_ptr<bool> alive = alive_;
    engine_.logout(outcome.gateway, [this, alive](const EngineOutcome&) {
        if (alive.lock()) pause();
    });
}

void KeepAlive::retryLater() {
    if (!settings_.switchOn(ClientSettings::Switch::Reconnect)) {
        if (config_.waitForLogin)
            wait(Wait::LostWithoutReconnect, tr("'reconnect' is off: waiting for the next login."));
        else
            end(false);
        return;
    }
    state_ = State::WaitingToRetry;
    Event e;
    e.seconds = backoff_.nextDelaySeconds();
    emitEvent(Event::Kind::RetryIn, e);
    after(e.seconds * 1000, &KeepAlive::attemptLogin);
}

void KeepAlive::pause() {
    const bool already = state_ == State::Paused;
    state_ = State::Paused;
    online_ = false;
    if (!already) emitEvent(Event::Kind::Paused);
    after(config_.intervalSeconds * 1000, &KeepAlive::pausedTick);
}

void KeepAlive::pausedTick() {
    // A login made elsewhere (the command line, the window) ends the pause.
    const auto stored = settings_.storedGateway();
    if (!settings_.loggedOutOnPurpose() && stored && !stored->empty()) {
        gateway_ = *stored;
        backoff_.reset();
        Event e;
        e.gateway = gateway_;
        emitEvent(Event::Kind::Resumed, e);
        state_ = State::Idle;
        check();
        return;
    }
    after(config_.intervalSeconds * 1000, &KeepAlive::pausedTick);
}

void KeepAlive::wait(Wait why, const std::string& text) {
    const bool already = state_ == State::Waiting && waitingFor_ == why;
    state_ = State::Waiting;
    waitingFor_ = why;
    if (!already && !text.empty()) {
        Event e;
        e.text = text;
        e.gateway = gateway_;
        emitEvent(Event::Kind::Waiting, e);
    }
    after(config_.intervalSeconds * 1000, &KeepAlive::waitTick);
}

void KeepAlive::waitTick() {
    if (settings_.loggedOutOnPurpose()) {
        pause();
        return;
    }
    const StoredLogin stored = settings_.storedLogin();
    switch (waitingFor_) {
        case Wait::NothingStored:
            if (!stored.gateway.empty()) {
                pausedTick();  // a login was stored: keep it alive
                return;
            }
            if (settings_.switchOn(ClientSettings::Switch::SignIn) && stored.password &&
                !stored.account.empty()) {
                attemptLogin();
                return;
            }
            break;
        case Wait::NoPassword:
            if (stored.password && !stored.account.empty()) {
                attemptLogin();
                return;
            }
            break;
        case Wait::LostWithoutReconnect:
            if (settings_.switchOn(ClientSettings::Switch::Reconnect)) {
                attemptLogin();
                return;
            }
            // Logged in again elsewhere (a browser, another program): the status says so.
            if (!stored.gateway.empty()) gateway_ = stored.gateway;
            if (!gateway_.empty()) {
                std::weak_ptr<bool> alive = alive_;
                state_ = State::Checking;
                engine_.queryStatus(gateway_, [this, alive](const EngineOutcome& o) {
                    if (!alive.lock()) return;
                    if (o.ok) {
                        onStatus(o);
                    } else {
                        state_ = State::Waiting;
                        after(config_.intervalSeconds * 1000, &KeepAlive::waitTick);
                    }
                });
                return;
            }
            break;
    }
    after(config_.intervalSeconds * 1000, &KeepAlive::waitTick);
}

void KeepAlive::follow() {
    if (state_ != State::Following) {
        Event e;
        e.gateway = gateway_;
        e.text = config_.keeper ? config_.keeper() : std::string();
        emitEvent(Event::Kind::KeptElsewhere, e);
    }
    state_ = State::Following;
    after(config_.intervalSeconds * 1000, &KeepAlive::followTick);
}

void KeepAlive::followTick() {
    if (settings_.loggedOutOnPurpose()) {
        pause();
        return;
    }
    // The keeper has gone: this process takes over what it was kept from.
    if (mayLogIn()) {
        state_ = State::Idle;
        if (gateway_.empty()) gateway_ = settings_.storedGateway().value_or(std::string());
        check();
        return;
    }
    // Follow the keeper's login: the stored gateway, then its status.
    const std::string stored = settings_.storedGateway().value_or(std::string());
    if (!stored.empty()) gateway_ = stored;
    if (gateway_.empty()) {
        after(config_.intervalSeconds * 1000, &KeepAlive::followTick);
        return;
    }
    check();
}

void KeepAlive::end(bool ok) {
    timer_.stop();
    state_ = State::Ended;
    Event e;
    e.ok = ok;
    e.gateway = gateway_;
    emitEvent(Event::Kind::Ended, e);
}

}  // namespace tavex
