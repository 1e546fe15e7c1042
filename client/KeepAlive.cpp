#include "KeepAlive.h"

#include <QTimer>

#include "ClientSettings.h"
#include "EngineResult.h"
#include "LoginPreflight.h"

namespace tavex {

KeepAlive::QtTimer::QtTimer() : timer_(std::make_unique<QTimer>()) {
    timer_->setSingleShot(true);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] {
        // The step may start the timer again, which replaces fire_.
        auto fire = std::move(fire_);
        fire_ = nullptr;
        if (fire) fire();
    });
}

KeepAlive::QtTimer::~QtTimer() = default;

void KeepAlive::QtTimer::start(int milliseconds, std::function<void()> fire) {
    fire_ = std::move(fire);
    timer_->start(milliseconds);
}

void KeepAlive::QtTimer::stop() {
    timer_->stop();
    fire_ = nullptr;
}

KeepAlive::KeepAlive(ClientSettings& settings, SessionEngine& engine, Timer& timer, Config config,
                     Listener listener)
    : settings_(settings),
      engine_(engine),
      timer_(timer),
      config_(std::move(config)),
      listener_(std::move(listener)),
      backoff_(config_.intervalSeconds) {}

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

bool KeepAlive::start() {
    gateway_ = settings_.storedGateway().value_or(QString());
    if (!gateway_.isEmpty()) {
        Event e;
        e.gateway = gateway_;
        emitEvent(Event::Kind::Restoring, e);
        check();
        return true;
    }
    if (settings_.switchOn(ClientSettings::Switch::SignIn)) {
        attemptLogin();
        return state_ != State::Ended;
    }
    emitEvent(Event::Kind::NothingToWatch);
    state_ = State::Ended;
    return false;
}

void KeepAlive::startWith(const QString& gateway) {
    stop();
    gateway_ = gateway;
    backoff_.reset();
    recheck_ = false;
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
    if (state_ == State::Ended || state_ == State::Idle || state_ == State::Paused) return;
    emitEvent(Event::Kind::NetworkChanged);
    if (state_ == State::Checking || state_ == State::LoggingIn) {
        recheck_ = true;
        return;
    }
    // Each change in a burst pushes the check back, so a link that comes up, gets its address
    // and its route is checked once, after it has settled.
    after(kNetworkSettleMs, &KeepAlive::check);
}

void KeepAlive::check() {
    if (engine_.busy()) {
        // Someone else's login or logout is under way; look again at the next tick.
        after(config_.intervalSeconds * 1000, &KeepAlive::check);
        return;
    }
    if (gateway_.isEmpty()) {
        attemptLogin();
        return;
    }
    state_ = State::Checking;
    recheck_ = false;
    std::weak_ptr<bool> alive = alive_;
    engine_.queryStatus(gateway_, [this, alive](const EngineOutcome& o) {
        if (alive.lock()) onStatus(o);
    });
}

void KeepAlive::onStatus(const EngineOutcome& outcome) {
    Event e;
    e.gateway = gateway_;
    e.outcome = outcome;
    if (outcome.ok) {
        backoff_.reset();
        state_ = State::Online;
        emitEvent(Event::Kind::Online, e);
        if (recheck_) {
            after(kNetworkSettleMs, &KeepAlive::check);
        } else {
            after(config_.intervalSeconds * 1000, &KeepAlive::check);
        }
        return;
    }
    emitEvent(Event::Kind::StatusLost, e);
    if (settings_.loggedOutOnPurpose()) {
        pause();
    } else if (settings_.switchOn(ClientSettings::Switch::Reconnect)) {
        attemptLogin();
    } else {
        end(false);
    }
}

void KeepAlive::attemptLogin() {
    recheck_ = false;
    const StoredLogin stored = settings_.storedLogin();
    LoginRequest request;
    // The gateway of the lost login goes first: the engine asks it before searching.
    request.gateway = gateway_.isEmpty() ? stored.gateway : gateway_;
    request.account = stored.account;
    request.password = stored.password.value_or(QString());
    const bool onNetwork = config_.onLocalNetwork();
    request.ssid = onNetwork ? config_.ssid() : QString();
    LoginPreflight::Input input{onNetwork, request.account, request.password, engine_.deviceIds(),
                                request.ssid};
    if (auto problem = LoginPreflight::firstProblem(input)) {
        Event e;
        e.text = *problem;
        emitEvent(Event::Kind::LoginNotPossible, e);
        retryLater();
        return;
    }
    state_ = State::LoggingIn;
    Event e;
    e.gateway = request.gateway;
    emitEvent(Event::Kind::LoggingIn, e);
    std::weak_ptr<bool> alive = alive_;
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
    backoff_.reset();
    if (outcome.alreadyOnline) {
        emitEvent(Event::Kind::AlreadyOnline, e);
    } else {
        emitEvent(Event::Kind::LoggedIn, e);
        // Only what the gateway accepted is stored.
        if (!settings_.storeLogin(gateway_, request.account, request.password)) {
            Event failed;
            failed.gateway = gateway_;
            failed.text = settings_.lastError();
            emitEvent(Event::Kind::SettingsNotSaved, failed);
        }
    }
    if (!outcome.certificateNotSaved.isEmpty()) {
        Event failed;
        failed.gateway = gateway_;
        failed.text = outcome.certificateNotSaved;
        emitEvent(Event::Kind::SettingsNotSaved, failed);
    }
    // Show the new login's figures at once.
    check();
}

void KeepAlive::retryLater() {
    if (!settings_.switchOn(ClientSettings::Switch::Reconnect)) {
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
    state_ = State::Paused;
    emitEvent(Event::Kind::Paused);
    after(config_.intervalSeconds * 1000, &KeepAlive::pausedTick);
}

void KeepAlive::pausedTick() {
    // A login made elsewhere (the command line, the window) ends the pause.
    const auto stored = settings_.storedGateway();
    if (!settings_.loggedOutOnPurpose() && stored && !stored->isEmpty()) {
        gateway_ = *stored;
        backoff_.reset();
        Event e;
        e.gateway = gateway_;
        emitEvent(Event::Kind::Resumed, e);
        check();
        return;
    }
    after(config_.intervalSeconds * 1000, &KeepAlive::pausedTick);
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
