#include "TavexClientWSViewController.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include "Analytics.h"
#include "ClientSettings.h"
#include "EngineResult.h"
#include "GatewayCertificates.h"
#include "Localization.h"
#include "LoginPreflight.h"
#include "PeerUrl.h"
#include "Reachability.h"
#include "TavexAuth.h"
#include "WiFiChecker.h"

Q_LOGGING_CATEGORY(lcController, "tavex.app.controller")

namespace tavex {

TavexClientWSViewController::TavexClientWSViewController(TavexView& view, ClientSettings& settings,
                                                         std::unique_ptr<SessionEngine> engine,
                                                         Analytics& analytics, Options options)
    : view_(view),
      settings_(settings),
      analytics_(analytics),
      options_(std::move(options)),
      engine_(std::move(engine)) {
    timer_ = options_.makeTimer ? options_.makeTimer() : nullptr;
    if (!timer_) timer_ = std::make_unique<KeepAlive::QtTimer>();
    KeepAlive::Config config;
    config.intervalSeconds = std::max(1, options_.statusIntervalSeconds);
    config.onLocalNetwork = [this] { return onLocalNetwork(); };
    config.ssid = [this] { return currentSsid(); };
    // A refusal of the account is the user's to read, not something to retry behind their back.
    config.stopWhenRefused = true;
    keepAlive_ = std::make_unique<KeepAlive>(settings_, *engine_, *timer_, config,
                                             [this](const KeepAlive::Event& e) { onKeepAlive(e); });
}

TavexClientWSViewController::~TavexClientWSViewController() {
    *alive_ = false;
    // The refresh may not touch the engine once it is going.
    keepAlive_->stop();
    keepAlive_.reset();
    timer_.reset();
    engine_.reset();
}

bool TavexClientWSViewController::onLocalNetwork() const {
    if (options_.onLocalNetwork) return options_.onLocalNetwork();
    return WiFiChecker(Reachability::sharedReachability()).isWiFiEnable();
}

QString TavexClientWSViewController::currentSsid() const {
    if (options_.ssid) return options_.ssid();
    return WiFiChecker(Reachability::sharedReachability()).currentSSID().value_or(QString());
}

// ---- set-up and screen states ---------------------------------------------------------------

void TavexClientWSViewController::viewDidLoad() {
    _isForceUpgrade = false;
    _appVerRequestSuccess = false;
    setInterface();
    setViewControl(false);
    // The engine was given the device identifier when it was made, before any login below.
    initFileSetting();
    checkAppVersion();
}

void TavexClientWSViewController::setInterface() {
    view_.setPlaceholder(Element::NameField, L("username"));
    view_.setPlaceholder(Element::PassField, L("password"));
    view_.setText(Element::NameLabel, L("Username:"));
    view_.setText(Element::PassLabel, L("Password:"));
    view_.setText(Element::LoginButton, L("Login"));
    view_.setText(Element::UsedTimeLabel, L("Used time:"));
    view_.setText(Element::UsedFluxLabel, L("Used flux:"));
    view_.setText(Element::MinLabel, L("Min"));
    view_.setText(Element::MByteLabel, L("MByte"));
    view_.setText(Element::LogoutButton, L("Logout"));
    view_.setText(Element::RememberLabel, L("Remember my password"));
    view_.setText(Element::SignLabel, L("Sign in Automatically"));
    view_.setText(Element::ReconnectLabel, L("Reconnect Automatically"));
    const QString version = options_.buildVersion.isEmpty()
                                ? QString::fromLatin1(TavexAuth::kClientVersion)
                                : options_.buildVersion;
    // Not localised: the same in every language.
    view_.setText(Element::VersionLabel, QStringLiteral("Ver %1").arg(version));
    view_.setText(Element::StatusLine, QString());
}

void TavexClientWSViewController::setViewControl(bool loggedIn) {
    static constexpr Element kLoggedOutOnly[] = {Element::NameField, Element::PassField,
                                                 Element::NameLabel, Element::PassLabel,
                                                 Element::LoginButton};
    static constexpr Element kLoggedInOnly[] = {
        Element::UsedTimeLabel, Element::UsedFluxLabel, Element::TimeLabel,   Element::FluxLabel,
        Element::MinLabel,      Element::MByteLabel,    Element::LogoutButton};
    for (Element e : kLoggedOutOnly) view_.setHidden(e, loggedIn);
    for (Element e : kLoggedInOnly) view_.setHidden(e, !loggedIn);
    // The stored password is what sign-in and reconnect use; it may not change under a login.
    view_.setEnabled(Element::RememberSwitch, !loggedIn);
    view_.setEnabled(Element::SignSwitch, !loggedIn);
    view_.setEnabled(Element::ReconnectSwitch, true);
    if (!loggedIn) view_.setTrayState(false, tr("Not logged in"));
    const bool changed = loggedIn != loggedIn_;
    loggedIn_ = loggedIn;
    if (changed) emit loggedInChanged(loggedIn);
}

void TavexClientWSViewController::startLoading() {
    loading_ = true;
    view_.startLoading();
}

void TavexClientWSViewController::stopLoading() {
    loading_ = false;
    view_.stopLoading();
}

void TavexClientWSViewController::initFileSetting() {
    view_.setText(Element::NameField, settings_.storedAccount().value_or(QString()));
    gwUrl = settings_.storedGateway().value_or(QString());
    const ClientSettings::Switches s = settings_.switches();
    view_.setSwitchOn(Element::RememberSwitch, s.remember, true);
    view_.setSwitchOn(Element::SignSwitch, s.signIn, true);
    view_.setSwitchOn(Element::ReconnectSwitch, s.reconnect, true);
    // The stored password comes back only while "remember" is on.
    view_.setText(Element::PassField, settings_.storedPassword().value_or(QString()));

    if (!gwUrl.isEmpty()) {
        // A login of an earlier run: its first status answer decides whether it stays.
        setViewControl(true);
        startHttpStatusTimer();
        return;
    }
    if (settings_.switchOn(ClientSettings::Switch::SignIn) &&
        !view_.text(Element::NameField).isEmpty() && !view_.text(Element::PassField).isEmpty())
        onLogin();
}

// ---- version check and update prompt --------------------------------------------------------

void TavexClientWSViewController::checkAppVersion() {
    if (_appVerRequestSuccess) return;
    if (options_.pushUrl.isEmpty()) return;
    if (!_updateManager) {
        UpdateManager::Config config;
        config.request = UpdateManager::requestConfig(options_.pushUrl, options_.deviceId);
        config.documentsDir = options_.documentsDir;
        config.companionInstalled = options_.companionInstalled;
        _updateManager = std::make_unique<UpdateManager>(config);
        updateDelegate_.hasNewVersion = [this](const std::optional<QString>& version,
                                               const std::optional<QString>& url,
                                               const std::optional<QString>& verdesc, bool force) {
            hasNewVersion(version, url, verdesc, force);
        };
        updateDelegate_.noNewVersion = [this] { noNewVersion(); };
        _updateManager->setDelegate(&updateDelegate_);
    }
    _updateManager->startRequest();
}

void TavexClientWSViewController::hasNewVersion(const std::optional<QString>& version,
                                                const std::optional<QString>& url,
                                                const std::optional<QString>& verdesc,
                                                bool isForceUpgrade) {
    // One offer per run, whatever the user answers.
    _appVerRequestSuccess = true;
    _updateAppUrl = url.value_or(QString());
    _updateAppVer = version.value_or(QString());
    // An address that may not be opened is shown as text, and a compulsory upgrade that points
    // there is only reported: closing the prompt must not end the client for it.
    const bool openable = mayOpenPeerUrl(_updateAppUrl);
    _isForceUpgrade = isForceUpgrade && openable;
    if (isForceUpgrade && !openable)
        qCWarning(lcController) << "a compulsory upgrade with an address that is not opened";
    QString description = verdesc.value_or(QString());
    if (!openable)
        description += (description.isEmpty() ? QString() : QStringLiteral("\n\n")) +
                       tr("The address given for it is not a web address, so it is not opened: %1")
                           .arg(_updateAppUrl.isEmpty() ? tr("(none)") : _updateAppUrl);
    std::weak_ptr<bool> alive = alive_;
    view_.postToMain([this, alive, description, openable] {
        if (auto a = alive.lock(); !a || !*a) return;
        TavexView::Alert alert;
        alert.tag = kUpdateAlertTag;
        alert.title = QStringLiteral("%1%2").arg(_updateAppVer, L("UpdateAppTitle"));
        alert.message = description;
        alert.cancelButton = L("UpdateAppLater");
        updatePromptButtons_ = {kUpdateLaterButton};
        if (openable) {
            alert.otherButtons << L("UpdateAppNow");
            updatePromptButtons_ << kUpdateNowButton;
        }
        if (options_.offerIgnoreVersion && !_isForceUpgrade) {
            alert.otherButtons << L("UpdateAppIgnore");
            updatePromptButtons_ << kUpdateIgnoreButton;
        }
        view_.showAlert(alert, [this, alive](int button) {
            if (auto a = alive.lock();
                a && *a && button >= 0 && button < updatePromptButtons_.size())
                alertViewClickedButtonAtIndex(kUpdateAlertTag, updatePromptButtons_[button]);
        });
    });
}

void TavexClientWSViewController::noNewVersion() {
    // Nothing was offered: the next successful login asks again.
}

void TavexClientWSViewController::alertViewClickedButtonAtIndex(int tag, int buttonIndex) {
    if (tag != kUpdateAlertTag) return;
    switch (buttonIndex) {
        case kUpdateNowButton: {
            // The client keeps running, for a compulsory upgrade too.
            if (mayOpenPeerUrl(_updateAppUrl)) view_.openUrl(_updateAppUrl);
            break;
        }
        case kUpdateLaterButton:
            if (_isForceUpgrade && exitApplication_) exitApplication_();
            break;
        case kUpdateIgnoreButton: {
            if (_isForceUpgrade || !options_.offerIgnoreVersion || !_updateManager) break;
            QString error;
            if (!_updateManager->setUpdateVersionInfoBanned(_updateAppVer, &error))
                showTvAlert(L("UpdateAppIgnoreFailed") + QLatin1Char('\n') + error);
            break;
        }
        default:
            break;
    }
}

// ---- messages -------------------------------------------------------------------------------

void TavexClientWSViewController::showTvAlert(const std::optional<QString>& message) {
    TavexView::Alert alert;
    alert.title = L("Tips");
    alert.message = message.value_or(QString());
    alert.cancelButton = L("OK");
    view_.showAlert(alert, nullptr);
}

void TavexClientWSViewController::reportSettingsNotSaved() {
    showTvAlert(tr("The settings could not be saved: %1").arg(settings_.lastError()));
}

// ---- login ----------------------------------------------------------------------------------

void TavexClientWSViewController::onLogin() {
    // One engine operation at a time, and none while a login is shown.
    if (loading_ || loggedIn_) return;
    errorMessage.reset();
    loginUsername = view_.text(Element::NameField);
    loginPassword = view_.text(Element::PassField);
    const bool onNetwork = onLocalNetwork();
    LoginRequest request;
    request.gateway = gwUrl;
    request.account = loginUsername;
    request.password = loginPassword;
    request.ssid = onNetwork ? currentSsid() : QString();
    if (auto problem = LoginPreflight::firstProblem(
            {onNetwork, loginUsername, loginPassword, engine_->deviceIds(), request.ssid})) {
        showTvAlert(*problem);
        return;
    }
    startLoading();
    certificateWarning_.clear();
    view_.setText(Element::StatusLine, QString());
    std::weak_ptr<bool> alive = alive_;
    engine_->login(request, [this, alive, request](const EngineOutcome& outcome) {
        if (auto a = alive.lock(); a && *a) loginDone(request, outcome);
    });
}

void TavexClientWSViewController::loginDone(const LoginRequest& request,
                                            const EngineOutcome& outcome) {
    if (outcome.ok) {
        loginSuccess(request, outcome);
        return;
    }
    qCInfo(lcController, "login error code:%d", outcome.code);
    if (!outcome.detail.isEmpty()) qCInfo(lcController) << "login failed:" << outcome.detail;
    errorMessage = outcome.message;
    loginFail();
    // A changed certificate let through is told whatever became of the login.
    noteCertificate(outcome);
}

void TavexClientWSViewController::loginSuccess(const LoginRequest& request,
                                               const EngineOutcome& outcome) {
    stopLoading();
    setViewControl(true);
    gwUrl = outcome.gateway;
    // Only what the gateway accepted is stored: an account found online was not asked about.
    const bool stored =
        outcome.alreadyOnline || settings_.storeLogin(gwUrl, request.account, request.password);
    analytics_.event(
        QString::fromLatin1(kServerInfoEvent),
        {{QStringLiteral("portal"), gwUrl}, {QStringLiteral("account"), request.account}});
    startHttpStatusTimer();
    checkAppVersion();
    if (!stored) reportSettingsNotSaved();
    noteCertificate(outcome);
}

void TavexClientWSViewController::noteCertificate(const EngineOutcome& outcome) {
    certificateWarning_.clear();
    // A strict refusal says it in its own alert.
    if (outcome.certificateChanged && outcome.code != engine_result::kCertificateRefused) {
        // With strict-certificate off the login went on, but the user should know.
        const QString warning = GatewayCertificates::changedWarning(
            outcome.certificateEndpoint, outcome.previousCertificateSha256,
            outcome.certificateSha256);
        qCWarning(lcController) << warning;
        // It stays on the status line while this login lasts, not only until the first figures.
        certificateWarning_ = warning;
        view_.setText(Element::StatusLine, warning);
        view_.notify(tr("Gateway certificate changed"), warning);
    }
    if (!outcome.certificateNotSaved.isEmpty())
        showTvAlert(tr("The settings could not be saved: %1").arg(outcome.certificateNotSaved));
}

void TavexClientWSViewController::loginFail() {
    stopLoading();
    setViewControl(false);
    showTvAlert(errorMessage);
}

// ---- logout ---------------------------------------------------------------------------------

void TavexClientWSViewController::onLogout() {
    if (loading_ || !loggedIn_) return;
    // A keep-alive running elsewhere (the command line's watch) must not log in again when it
    // sees this login end; without that mark the logout is not made.
    if (!settings_.setLoggedOutOnPurpose(true)) {
        reportSettingsNotSaved();
        return;
    }
    // No status query or reconnect runs into the logout.
    stopHttpStatusTimer();
    startLoading();
    std::weak_ptr<bool> alive = alive_;
    engine_->logout(gwUrl, [this, alive](const EngineOutcome& outcome) {
        if (auto a = alive.lock(); a && *a) logoutDone(outcome);
    });
}

void TavexClientWSViewController::logoutDone(const EngineOutcome& outcome) {
    if (outcome.ok) {
        logoutSuccess();
        return;
    }
    qCInfo(lcController, "logout error code:%d", outcome.code);
    errorMessage = outcome.message;
    logoutFail();
}

void TavexClientWSViewController::logoutSuccess() {
    stopLoading();
    setViewControl(false);
    gwUrl.clear();
    reconnecting_ = false;
    certificateWarning_.clear();
    view_.setText(Element::StatusLine, QString());
    const bool forgotten = settings_.forgetGateway(true);
    if (!settings_.switchOn(ClientSettings::Switch::Remember))
        view_.setText(Element::PassField, QString());
    if (!forgotten) reportSettingsNotSaved();
}

void TavexClientWSViewController::logoutFail() {
    stopLoading();
    const bool unmarked = settings_.setLoggedOutOnPurpose(false);
    showTvAlert(errorMessage);
    if (!unmarked) reportSettingsNotSaved();
    // The login stays, and so does its refresh.
    startHttpStatusTimer();
}

// ---- status refresh and reconnect -----------------------------------------------------------

void TavexClientWSViewController::startHttpStatusTimer() {
    if (statusRunning_) return;
    if (gwUrl.isEmpty()) {
        qCWarning(lcController) << "no gateway to ask for the status";
        return;
    }
    statusRunning_ = true;
    keepAlive_->startWith(gwUrl);
}

void TavexClientWSViewController::stopHttpStatusTimer() {
    statusRunning_ = false;
    keepAlive_->stop();
}

void TavexClientWSViewController::networkChanged() {
    if (statusRunning_) keepAlive_->networkChanged();
}

void TavexClientWSViewController::showFigures(const QString& timeText, const QString& flowText) {
    // The engine leaves a figure it could not read empty: a dash says "unknown", not zero.
    const QString unknown = QStringLiteral("\u2014");
    view_.setText(Element::TimeLabel, timeText.isEmpty() ? unknown : timeText);
    view_.setText(Element::FluxLabel, flowText.isEmpty() ? unknown : flowText);
}

void TavexClientWSViewController::statusFail() {
    // The gateway stays, in memory and stored: the next login asks it first, and the next start
    // restores it.
    statusRunning_ = false;
    reconnecting_ = false;
    view_.setText(Element::StatusLine, QString());
    setViewControl(false);
    showTvAlert(errorMessage);
}

void TavexClientWSViewController::onKeepAlive(const KeepAlive::Event& e) {
    using Kind = KeepAlive::Event::Kind;
    switch (e.kind) {
        case Kind::Online: {
            showFigures(e.outcome.timeText, e.outcome.flowText);
            {
                const QString unknown = QStringLiteral("\u2014");
                const QString time = e.outcome.timeText.isEmpty() ? unknown : e.outcome.timeText;
                const QString flow = e.outcome.flowText.isEmpty() ? unknown : e.outcome.flowText;
                view_.setTrayState(true,
                                   tr("Used time: %1 min, Used traffic: %2 MiB").arg(time, flow));
            }
            view_.setText(Element::StatusLine, certificateWarning_);
            if (reconnecting_) {
                reconnecting_ = false;
                view_.notify(L("Reconnect Automatically"), tr("Logged in again."));
            }
            break;
        }
        case Kind::StatusLost:
            showFigures(QStringLiteral("0"), QStringLiteral("0"));
            errorMessage = L("TvClient_StatusError");
            view_.setTrayState(false, L("TvClient_StatusError"));
            if (settings_.switchOn(ClientSettings::Switch::Reconnect) &&
                !settings_.loggedOutOnPurpose()) {
                reconnecting_ = true;
                view_.setText(Element::StatusLine, tr("The login was lost; logging in again…"));
                view_.notify(L("Tips"), tr("The login was lost; logging in again."));
            } else {
                view_.notify(L("Tips"), L("TvClient_StatusError"));
            }
            break;
        case Kind::LoggingIn:
            view_.setText(Element::StatusLine, tr("Logging in again…"));
            break;
        case Kind::LoggedIn:
        case Kind::AlreadyOnline: {
            gwUrl = e.gateway;
            const QString account = settings_.storedAccount().value_or(QString());
            analytics_.event(
                QString::fromLatin1(kServerInfoEvent),
                {{QStringLiteral("portal"), gwUrl}, {QStringLiteral("account"), account}});
            view_.setText(Element::StatusLine, tr("Logged in again."));
            // The keep-alive tells a settings file it could not write on its own.
            EngineOutcome told = e.outcome;
            told.certificateNotSaved.clear();
            noteCertificate(told);
            break;
        }
        case Kind::LoginFailed:
            noteCertificate(e.outcome);
            errorMessage = e.outcome.message ? e.outcome.message : L("TvClient_StatusError");
            view_.setText(Element::StatusLine,
                          tr("Logging in again failed: %1")
                              .arg(e.outcome.message.value_or(tr("code %1").arg(e.outcome.code))));
            break;
        case Kind::LoginNotPossible:
            errorMessage = e.text;
            view_.setText(Element::StatusLine, e.text);
            break;
        case Kind::SettingsNotSaved:
            showTvAlert(tr("The settings could not be saved: %1").arg(e.text));
            break;
        case Kind::RetryIn:
            view_.setText(Element::StatusLine, tr("Trying again in %1 s").arg(e.seconds));
            break;
        case Kind::Paused:
            // Logged out elsewhere on purpose: no alert; a login made elsewhere brings it back.
            gwUrl.clear();
            reconnecting_ = false;
            // The keep-alive waits for a login made elsewhere; one made here starts afresh.
            statusRunning_ = false;
            setViewControl(false);
            view_.setText(Element::StatusLine, tr("Logged out."));
            break;
        case Kind::Resumed:
            gwUrl = e.gateway;
            statusRunning_ = true;
            setViewControl(true);
            view_.setText(Element::StatusLine, QString());
            break;
        case Kind::Ended:
            if (!e.ok) statusFail();
            break;
        case Kind::Restoring:
        case Kind::NetworkChanged:
        case Kind::NothingToWatch:
            break;
    }
}

// ---- switches and fields --------------------------------------------------------------------

void TavexClientWSViewController::changeSwitch(Element sw) {
    const ClientSettings::Switch which =
        sw == Element::RememberSwitch ? ClientSettings::Switch::Remember
        : sw == Element::SignSwitch   ? ClientSettings::Switch::SignIn
                                      : ClientSettings::Switch::Reconnect;
    const bool saved = settings_.setSwitch(which, view_.isSwitchOn(sw));
    if (!saved) reportSettingsNotSaved();
    // The switches show what is stored: the rules' consequences, or the old state after a
    // failed write.
    const ClientSettings::Switches s = settings_.switches();
    view_.setSwitchOn(Element::RememberSwitch, s.remember, true);
    view_.setSwitchOn(Element::SignSwitch, s.signIn, true);
    view_.setSwitchOn(Element::ReconnectSwitch, s.reconnect, true);
}

void TavexClientWSViewController::rememberChanged() {
    changeSwitch(Element::RememberSwitch);
}

void TavexClientWSViewController::signChanged() {
    changeSwitch(Element::SignSwitch);
}

void TavexClientWSViewController::reconnectChanged() {
    changeSwitch(Element::ReconnectSwitch);
}

bool TavexClientWSViewController::textFieldShouldChange(Element field, int position, int length,
                                                        const QString& replacement) {
    Q_UNUSED(replacement);
    if (field != Element::NameField && field != Element::PassField) return false;
    if (position < 0 || length < 0) return false;
    // Typing stops at the limit; an edit that starts before it is taken whole (the checks
    // before a login catch a form that grew too long).
    return position < kFieldLimit;
}

bool TavexClientWSViewController::textFieldShouldReturn(Element field) {
    view_.resignFocus(field);
    return true;
}

void TavexClientWSViewController::backgroundTap() {
    view_.resignFocus(Element::NameField);
    view_.resignFocus(Element::PassField);
}

}  // namespace tavex
