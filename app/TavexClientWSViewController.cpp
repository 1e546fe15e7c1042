#include "TavexClientWSViewController.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QLoggingCategory>
#include <cmath>

#include "Analytics.h"
#include "ClientSettings.h"
#include "GatewayCertificates.h"
#include "Localization.h"
#include "PeerUrl.h"
#include "QtText.h"
#include "UpdateManager.h"
#include "UsageReadings.h"

Q_LOGGING_CATEGORY(lcController, "tavex.app.controller")

namespace tavex {

TavexClientWSViewController::TavexClientWSViewController(TavexView& view,
                                                         std::unique_ptr<Session> session,
                                                         Analytics& analytics, Options options)
    : view_(view),
      analytics_(analytics),
      options_(std::move(options)),
      session_(std::move(session)) {
    session_->setListener([this](const Session::Event& e) { onKeepAlive(e); });
    const QString dataDir = qs(session_->dataDir());
    const QString usageFile =
        !options_.usageFile.isEmpty() ? options_.usageFile
        : dataDir.isEmpty()           ? QString()
                            : dataDir + QLatin1Char('/') + QLatin1String(UsageReadings::kFileName);
    // Written on this thread: a file another process holds is not waited for (see the class).
    if (!usageFile.isEmpty())
        usage_ = std::make_unique<UsageReadings>(QFile::encodeName(usageFile).toStdString(), 0);
}

TavexClientWSViewController::~TavexClientWSViewController() {
    *alive_ = false;
    // The refresh may not touch the engine once it is going.
    session_->setListener(nullptr);
    session_->stopKeepAlive();
    session_.reset();
}

// ---- set-up and screen states ---------------------------------------------------------------

void TavexClientWSViewController::viewDidLoad() {
    _isForceUpgrade = false;
    _appVerRequestSuccess = false;
    setInterface();
    setViewControl(false);
    // The stored password may be in the keyring, which is asked off this thread first; without
    // a keyring to ask this goes on at once.
    std::weak_ptr<bool> alive = alive_;
    session_->preparePassword([this, alive](const std::string& note) {
        if (auto a = alive.lock(); !a || !*a) return;
        // The engine was given the device identifier when it was made, before any login below.
        initFileSetting();
        if (!note.empty()) view_.setText(Element::StatusLine, qs(note));
        checkAppVersion();
    });
}

void TavexClientWSViewController::setInterface() {
    view_.setPlaceholder(Element::NameField, qL("username"));
    view_.setPlaceholder(Element::PassField, qL("password"));
    view_.setText(Element::NameLabel, qL("Username:"));
    view_.setText(Element::PassLabel, qL("Password:"));
    view_.setText(Element::LoginButton, qL("Login"));
    view_.setText(Element::UsedTimeLabel, qL("Used time:"));
    view_.setText(Element::UsedFluxLabel, qL("Used flux:"));
    view_.setText(Element::MinLabel, qL("Min"));
    view_.setText(Element::MByteLabel, qL("MByte"));
    view_.setText(Element::LogoutButton, qL("Logout"));
    view_.setText(Element::RememberLabel, qL("Remember my password"));
    view_.setText(Element::SignLabel, qL("Sign in Automatically"));
    view_.setText(Element::ReconnectLabel, qL("Reconnect Automatically"));
    // The build version, not localised: the same in every language.
    view_.setText(Element::VersionLabel, QStringLiteral("Ver " TAVEX_BUILD_VERSION));
    view_.setText(Element::StatusLine, QString());
    view_.setText(Element::KeeperLabel, QString());
    view_.setText(Element::ProblemLine, QString());
    view_.setText(Element::FilesLabel, filesText());
}

QString TavexClientWSViewController::filesText() const {
    const QString dir = qs(session_->dataDir());
    QStringList lines;
    lines << tr("Data folder: %1").arg(dir.isEmpty() ? tr("(none)") : dir);
    if (!dir.isEmpty()) {
        lines << tr("Settings: %1").arg(qs(session_->settings().filePath()));
        if (!session_->certificates().filePath().empty())
            lines << tr("Certificates: %1").arg(qs(session_->certificates().filePath()));
        if (usage_) lines << tr("Daily usage: %1").arg(QFile::decodeName(usage_->path().c_str()));
    }
    return lines.join(QLatin1Char('\n'));
}

QDateTime TavexClientWSViewController::now() const {
    return options_.now ? options_.now() : QDateTime::currentDateTime();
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
    // A greyed switch says why.
    const QString why = loggedIn ? tr("Log out to change this: while logged in, the stored "
                                      "password is what signing in and reconnecting use.")
                                 : QString();
    view_.setHint(Element::RememberSwitch, why);
    view_.setHint(Element::SignSwitch, why);
    if (!loggedIn) view_.setTrayState(false, tr("Not logged in"));
    const bool changed = loggedIn != loggedIn_;
    loggedIn_ = loggedIn;
    if (changed) emit loggedInChanged(loggedIn);
    // The offer held back at the first start comes once the form is no longer needed.
    if (loggedIn && promptDeferred_) {
        view_.setText(Element::StatusLine, statusNote_);
        showUpdatePrompt(deferredDescription_, deferredOpenable_);
    }
}

void TavexClientWSViewController::startLoading() {
    loading_ = true;
    view_.startLoading();
}

void TavexClientWSViewController::stopLoading() {
    loading_ = false;
    view_.stopLoading();
}

void TavexClientWSViewController::showSwitches(const ClientSettings::Switches& s) {
    view_.setSwitchOn(Element::RememberSwitch, s.remember, true);
    view_.setSwitchOn(Element::SignSwitch, s.signIn, true);
    view_.setSwitchOn(Element::ReconnectSwitch, s.reconnect, true);
    view_.setSwitchOn(Element::ReportSwitch, s.report, false);
    view_.setSwitchOn(Element::VersionCheckSwitch, s.versionCheck, false);
    view_.setSwitchOn(Element::StrictCertificateSwitch, s.strictCertificate, false);
}

void TavexClientWSViewController::showKeeper() {
    const Session::Keeper k = session_->keeper();
    view_.setText(Element::KeeperLabel, k.thisProcess ? tr("This window keeps the login alive.")
                                        : k.anyone    ? tr("Kept alive by %1.").arg(qs(k.who))
                                                      : QString());
}

void TavexClientWSViewController::initFileSetting() {
    const ClientSettings& settings = session_->settings();
    view_.setText(Element::NameField, qs(settings.storedAccount().value_or(std::string())));
    gwUrl = qs(settings.storedGateway().value_or(std::string()));
    showSwitches(settings.switches());
    // The stored password comes back only while "remember" is on.
    view_.setText(Element::PassField, qs(settings.storedPassword().value_or(std::string())));
    showKeeper();
    showDailyUsage();

    if (!gwUrl.isEmpty()) {
        // A login of an earlier run: its first status answer decides whether it stays.
        beginUsage(false);
        setViewControl(true);
        showLoginDetails();
        startHttpStatusTimer();
        return;
    }
    if (settings.switchOn(ClientSettings::Switch::SignIn) &&
        !view_.text(Element::NameField).isEmpty() && !view_.text(Element::PassField).isEmpty())
        onLogin();
}

// ---- version check and update prompt --------------------------------------------------------

void TavexClientWSViewController::checkAppVersion() {
    if (_appVerRequestSuccess) return;
    // Null when no push service is configured (a simulated portal without its own) or the user
    // turned the check off; asked each time, as the switch may change meanwhile.
    UpdateManager* manager = session_->updateManager();
    if (!manager) return;
    if (manager != _updateManager) {
        _updateManager = manager;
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
    const bool openable = mayOpenPeerUrl(ss(_updateAppUrl));
    _isForceUpgrade = isForceUpgrade && openable;
    if (isForceUpgrade && !openable)
        qCWarning(lcController) << "a compulsory upgrade with an address that is not opened";
    QString description = verdesc.value_or(QString());
    if (!openable)
        description += (description.isEmpty() ? QString() : QStringLiteral("\n\n")) +
                       tr("The address given for it is not a web address, so it is not opened: %1")
                           .arg(_updateAppUrl.isEmpty() ? tr("(none)") : _updateAppUrl);
    // Told to the desktop too: the window may be hidden in the tray.
    view_.notify(Notice::VersionOffered, tr("Tavex %1 is available").arg(_updateAppVer),
                 description);
    std::weak_ptr<bool> alive = alive_;
    view_.postToMain([this, alive, description, openable] {
        if (auto a = alive.lock(); !a || !*a) return;
        // A first start (nothing stored, the login form waiting for the user): the prompt waits
        // for the login rather than covering the form; the status line says it is coming.
        if (!loggedIn_ && session_->settings().storedAccount().value_or(std::string()).empty()) {
            promptDeferred_ = true;
            deferredDescription_ = description;
            deferredOpenable_ = openable;
            view_.setText(Element::StatusLine,
                          tr("Tavex %1 is available; you will be asked after logging in.")
                              .arg(_updateAppVer));
            return;
        }
        showUpdatePrompt(description, openable);
    });
}

void TavexClientWSViewController::showUpdatePrompt(const QString& description, bool openable) {
    promptDeferred_ = false;
    std::weak_ptr<bool> alive = alive_;
    {
        TavexView::Alert alert;
        alert.tag = kUpdateAlertTag;
        alert.icon = TavexView::Alert::Icon::Question;
        // "Later" (the cancel button) is the safe choice: Enter does not start a download.
        alert.defaultButton = 0;
        alert.title = QStringLiteral("%1%2").arg(_updateAppVer, qL("UpdateAppTitle"));
        alert.message = description;
        alert.cancelButton = qL("UpdateAppLater");
        updatePromptButtons_ = {kUpdateLaterButton};
        if (openable) {
            alert.otherButtons << qL("UpdateAppNow");
            updatePromptButtons_ << kUpdateNowButton;
        }
        if (options_.offerIgnoreVersion && !_isForceUpgrade) {
            alert.otherButtons << qL("UpdateAppIgnore");
            updatePromptButtons_ << kUpdateIgnoreButton;
        }
        view_.showAlert(alert, [this, alive](int button) {
            if (auto a = alive.lock();
                a && *a && button >= 0 && button < updatePromptButtons_.size())
                alertViewClickedButtonAtIndex(kUpdateAlertTag, updatePromptButtons_[button]);
        });
    }
}

void TavexClientWSViewController::noNewVersion() {
    // Nothing was offered: the next successful login asks again.
}

void TavexClientWSViewController::alertViewClickedButtonAtIndex(int tag, int buttonIndex) {
    if (tag != kUpdateAlertTag) return;
    switch (buttonIndex) {
        case kUpdateNowButton: {
            // The client keeps running, for a compulsory upgrade too.
            if (mayOpenPeerUrl(ss(_updateAppUrl))) view_.openUrl(_updateAppUrl);
            break;
        }
        case kUpdateLaterButton:
            if (_isForceUpgrade && exitApplication_) exitApplication_();
            break;
        case kUpdateIgnoreButton: {
            if (_isForceUpgrade || !options_.offerIgnoreVersion || !_updateManager) break;
            QString error;
            if (!_updateManager->setUpdateVersionInfoBanned(_updateAppVer, &error))
                showAlert(tr("Settings not saved"),
                          qL("UpdateAppIgnoreFailed") + QLatin1Char('\n') + error,
                          TavexView::Alert::Icon::Critical);
            break;
        }
        default:
            break;
    }
}

// ---- messages -------------------------------------------------------------------------------

void TavexClientWSViewController::showAlert(const QString& title, const QString& message,
                                            TavexView::Alert::Icon icon) {
    TavexView::Alert alert;
    alert.title = title;
    alert.message = message;
    alert.cancelButton = qL("OK");
    alert.icon = icon;
    view_.showAlert(alert, nullptr);
}

void TavexClientWSViewController::reportSettingsNotSaved(const QString& error) {
    showAlert(tr("Settings not saved"), tr("The settings could not be saved: %1").arg(error),
              TavexView::Alert::Icon::Critical);
}

void TavexClientWSViewController::showProblem(const QString& message, const QString& detail) {
    QString text =
        tr("%1: %2").arg(QLocale().toString(now().time(), QLocale::ShortFormat), message.trimmed());
    if (!detail.isEmpty() && !message.contains(detail)) text += QLatin1Char('\n') + detail;
    view_.setText(Element::ProblemLine, text);
}

void TavexClientWSViewController::clearProblem() {
    view_.setText(Element::ProblemLine, QString());
}

namespace {

// A fingerprint as certificate tools show it, in two lines of 16 bytes so that it fits a dialog.
QString twoLines(const QString& sha256) {
    const QString shown = qs(GatewayCertificates::display(ss(sha256)));
    if (shown.size() != 95) return shown;
    return shown.left(47) + QStringLiteral("\n    ") + shown.mid(48);
}

}  // namespace

QString TavexClientWSViewController::certificateRefusedText(const QString& endpoint) {
    return tr("The gateway %1 showed another certificate; the login was refused before anything "
              "was sent.")
        .arg(endpoint);
}

void TavexClientWSViewController::showCertificateStep(const EngineOutcome& outcome) {
    const QString endpoint = qs(outcome.certificateEndpoint);
    TavexView::Alert alert;
    alert.tag = kCertificateAlertTag;
    alert.icon = TavexView::Alert::Icon::Warning;
    alert.title = tr("Certificate changed");
    alert.message =
        tr("The gateway %1 showed another certificate than the one remembered for it.")
            .arg(endpoint) +
        QStringLiteral("\n\n") + tr("Remembered:") + QStringLiteral("\n    ") +
        twoLines(qs(outcome.previousCertificateSha256)) + QStringLiteral("\n") + tr("Shown now:") +
        QStringLiteral("\n    ") + twoLines(qs(outcome.certificateSha256)) +
        QStringLiteral("\n\n") +
        tr("The login was refused before the account and password were sent: this may be someone "
           "else answering in the gateway's place. Trust the new certificate only if the "
           "gateway's operator confirms that it was renewed.");
    alert.cancelButton = tr("Do not log in");
    alert.otherButtons << tr("Trust the new certificate");
    // Never the default: Enter keeps the old certificate and sends nothing.
    alert.defaultButton = 0;
    std::weak_ptr<bool> alive = alive_;
    view_.showAlert(alert, [this, alive, endpoint](int button) {
        if (auto a = alive.lock(); a && *a && button == kTrustCertificateButton)
            trustNewCertificate(endpoint);
    });
}

void TavexClientWSViewController::trustNewCertificate(const QString& endpoint) {
    // What `tavex forget-certificate` does: the next login remembers what it meets.
    if (!session_->certificates().forget(ss(endpoint))) {
        reportSettingsNotSaved(qs(session_->certificates().lastError()));
        return;
    }
    qCInfo(lcController) << "the certificate of" << endpoint << "is trusted anew";
    onLogin();
}

void TavexClientWSViewController::showLoginDetails() {
    view_.setText(Element::AccountValue,
                  loginUsername.isEmpty()
                      ? qs(session_->settings().storedAccount().value_or(std::string()))
                      : loginUsername);
    view_.setText(Element::GatewayValue, gwUrl);
    if (!since_) {
        view_.setText(Element::SinceValue, QString());
        return;
    }
    const QDateTime at = now();
    const QLocale locale;
    const QString when = since_->date() == at.date()
                             ? locale.toString(since_->time(), QLocale::ShortFormat)
                             : locale.toString(*since_, QLocale::ShortFormat);
    const qint64 minutes = qMax<qint64>(0, since_->secsTo(at) / 60);
    const QString length = minutes < 60 ? tr("%n min", nullptr, int(minutes))
                           : minutes < 1440
                               ? tr("%1 h %2 min").arg(minutes / 60).arg(minutes % 60)
                               : tr("%1 d %2 h").arg(minutes / 1440).arg(minutes % 1440 / 60);
    view_.setText(Element::SinceValue, tr("%1 (for %2)").arg(when, length));
}

// ---- usage ----------------------------------------------------------------------------------

void TavexClientWSViewController::beginUsage(bool fromZero) {
    sessionUsage_.clear();
    view_.showSessionUsage(sessionUsage_);
    since_.reset();
    if (fromZero) since_ = now();
    meter_.begin(fromZero);
}

namespace {

std::optional<double> figure(const QString& text, bool isCount) {
    if (!isCount) return std::nullopt;
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < 0) return std::nullopt;
    return v;
}

}  // namespace

void TavexClientWSViewController::recordUsage(const EngineOutcome& outcome) {
    const std::optional<double> minutes = figure(qs(outcome.timeText), outcome.timeIsCount);
    const std::optional<double> mebibytes = figure(qs(outcome.flowText), outcome.flowIsCount);
    const QDateTime at = now();
    if (minutes)
        since_ = at.addSecs(-qint64(std::llround(*minutes * 60)));
    else if (!since_)
        since_ = at;
    sessionUsage_.append({at.toMSecsSinceEpoch(), minutes.value_or(-1), mebibytes.value_or(-1)});
    if (sessionUsage_.size() > kMaxSessionSamples) {
        // Every other sample goes: the chart keeps the whole login at half the detail.
        QList<TavexView::UsageSample> thinned;
        for (qsizetype i = 0; i < sessionUsage_.size(); i += 2) thinned.append(sessionUsage_[i]);
        if (thinned.back() != sessionUsage_.back()) thinned.append(sessionUsage_.back());
        sessionUsage_ = std::move(thinned);
    }
    view_.showSessionUsage(sessionUsage_);
    showLoginDetails();

    // Only the process that keeps the login alive counts the day's usage, so that a window and
    // a watch at once do not count it twice.
    const UsageMeter::Added added = meter_.reading(minutes, mebibytes);
    if (!usage_ || !session_->keeper().thisProcess) return;
    if (added.any()) {
        const std::string day = at.date().toString(Qt::ISODate).toStdString();
        if (!usage_->add(day, added.minutes, added.mebibytes))
            qCWarning(lcController) << "daily usage:" << usage_->error().c_str();
    }
    showDailyUsage();
}

void TavexClientWSViewController::showDailyUsage() {
    if (!usage_) return;
    const auto days =
        usage_->lastDays(now().date().toString(Qt::ISODate).toStdString(), kChartDays);
    if (!days) {
        qCWarning(lcController) << "daily usage:" << usage_->error().c_str();
        return;
    }
    QList<TavexView::UsageDay> shown;
    for (const UsageReadings::Day& d : *days)
        shown.append({QString::fromStdString(d.date), d.minutes, d.mebibytes});
    view_.showDailyUsage(shown);
}

// ---- login ----------------------------------------------------------------------------------

void TavexClientWSViewController::onLogin() {
    // One engine operation at a time, and none while a login is shown.
    if (loading_ || loggedIn_) return;
    errorMessage.reset();
    loginUsername = view_.text(Element::NameField);
    loginPassword = view_.text(Element::PassField);
    Session::LoginInput input;
    input.account = ss(loginUsername);
    input.password = ss(loginPassword);
    // After a status failure the gateway of the lost login is asked first.
    input.gateway = ss(gwUrl);
    input.gatewayGiven = false;
    // The checks before a login answer at once; only a login that goes out gets the overlay.
    auto pending = std::make_shared<bool>(true);
    std::weak_ptr<bool> alive = alive_;
    session_->login(input, [this, alive, pending](const Session::LoginResult& r) {
        *pending = false;
        if (auto a = alive.lock(); !a || !*a) return;
        if (r.notSent) {
            showAlert(tr("Cannot log in"), qs(r.message.value_or(std::string())),
                      TavexView::Alert::Icon::Warning);
            return;
        }
        loginDone(r);
    });
    if (!*pending) return;
    startLoading();
    statusNote_.clear();
    portalNoted_ = false;
    view_.setText(Element::StatusLine, QString());
}

void TavexClientWSViewController::loginDone(const Session::LoginResult& result) {
    if (result.ok) {
        loginSuccess(result);
        return;
    }
    qCInfo(lcController, "login error code:%d", result.code);
    if (!result.detail.empty()) qCInfo(lcController) << "login failed:" << qs(result.detail);
    errorMessage = qs(result.message);
    stopLoading();
    setViewControl(false);
    const EngineOutcome& o = result.outcome;
    if (o.certificateRefused && !o.certificateEndpoint.empty()) {
        // The step says what to do; the problem line keeps what happened.
        showProblem(certificateRefusedText(qs(o.certificateEndpoint)));
        showCertificateStep(o);
    } else {
        showProblem(errorMessage.value_or(tr("The login failed.")), qs(result.detail));
        loginFail();
    }
    // A changed certificate let through is told whatever became of the login.
    noteCertificate(result.outcome);
}

void TavexClientWSViewController::loginSuccess(const Session::LoginResult& result) {
    stopLoading();
    gwUrl = qs(result.gateway);
    refusedCertificate_.reset();
    clearProblem();
    beginUsage(!result.alreadyOnline);
    setViewControl(true);
    showLoginDetails();
    // The user logged in themselves: what was said about the lost login no longer holds.
    view_.withdrawNotice(Notice::LoginLost);
    view_.withdrawNotice(Notice::ReconnectGivenUp);
    analytics_.event(
        QString::fromLatin1(kServerInfoEvent),
        {{QStringLiteral("portal"), gwUrl}, {QStringLiteral("account"), loginUsername}});
    noteCertificate(result.outcome);
    if (result.passwordUnchecked)
        statusNote_ =
            tr("The account was online already, so the gateway did not check the "
               "password; it is kept as typed.");
    if (!result.passwordNote.empty())
        statusNote_ +=
            (statusNote_.isEmpty() ? QString() : QStringLiteral("\n")) + qs(result.passwordNote);
    if (!statusNote_.isEmpty()) view_.setText(Element::StatusLine, statusNote_);
    // A login the gateway forgets at once is not made again at once.
    statusRunning_ = true;
    session_->keepAliveWith(ss(gwUrl), !result.alreadyOnline);
    showKeeper();
    checkAppVersion();
    if (!result.storeError.empty()) reportSettingsNotSaved(qs(result.storeError));
}

void TavexClientWSViewController::noteCertificate(const EngineOutcome& outcome) {
    statusNote_.clear();
    // A strict refusal says it in its own alert.
    if (outcome.certificateChanged && !outcome.certificateRefused) {
        // With strict-certificate off the login went on, but the user should know.
        const QString warning = qs(GatewayCertificates::changedWarning(
            outcome.certificateEndpoint, outcome.previousCertificateSha256,
            outcome.certificateSha256));
        qCWarning(lcController) << warning;
        // It stays on the status line while this login lasts, not only until the first figures.
        statusNote_ = warning;
        view_.setText(Element::StatusLine, warning);
        view_.notify(Notice::CertificateChanged, tr("Gateway certificate changed"), warning);
    }
    if (!outcome.certificateNotSaved.empty())
        reportSettingsNotSaved(qs(outcome.certificateNotSaved));
}

void TavexClientWSViewController::loginFail() {
    showAlert(tr("Login failed"), errorMessage.value_or(QString()),
              TavexView::Alert::Icon::Warning);
}

// ---- logout ---------------------------------------------------------------------------------

void TavexClientWSViewController::onLogout() {
    if (loading_ || !loggedIn_) return;
    // No status query or reconnect runs into the logout; the session tells a keep-alive
    // elsewhere first, and asks the gateway whatever the settings write gives.
    statusRunning_ = false;
    startLoading();
    std::weak_ptr<bool> alive = alive_;
    session_->logout(ss(gwUrl), true, [this, alive](const Session::LogoutResult& r) {
        if (auto a = alive.lock(); a && *a) logoutDone(r);
    });
}

void TavexClientWSViewController::logoutDone(const Session::LogoutResult& result) {
    if (result.ok) {
        logoutSuccess(result);
        return;
    }
    qCInfo(lcController, "logout error code:%d", result.code);
    errorMessage = qs(result.message);
    logoutFail(result);
}

void TavexClientWSViewController::logoutSuccess(const Session::LogoutResult& result) {
    stopLoading();
    setViewControl(false);
    gwUrl.clear();
    reconnecting_ = false;
    statusNote_.clear();
    since_.reset();
    clearProblem();
    view_.setText(Element::StatusLine, QString());
    if (!session_->settings().switchOn(ClientSettings::Switch::Remember))
        view_.setText(Element::PassField, QString());
    showKeeper();
    if (!result.saved) reportSettingsNotSaved(qs(result.saveError));
}

void TavexClientWSViewController::logoutFail(const Session::LogoutResult& result) {
    stopLoading();
    QString text = errorMessage.value_or(QString());
    if (!result.saved)
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) +
                tr("The settings could not be saved: %1").arg(qs(result.saveError));
    showProblem(errorMessage.value_or(tr("The logout failed.")), qs(result.detail));
    showAlert(tr("Logout failed"), text, TavexView::Alert::Icon::Warning);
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
    session_->keepAliveWith(ss(gwUrl), false);
    showKeeper();
}

void TavexClientWSViewController::stopHttpStatusTimer() {
    statusRunning_ = false;
    session_->stopKeepAlive();
}

void TavexClientWSViewController::networkChanged() {
    if (statusRunning_) session_->networkChanged();
}

void TavexClientWSViewController::settingsChanged() {
    const ClientSettings& settings = session_->settings();
    if (!loading_) showSwitches(settings.switches());
    // A running keep-alive takes a logout or login made elsewhere up at once.
    session_->settingsChanged();
    showKeeper();
    if (loggedIn_ || loading_ || adopting_ || statusRunning_) return;
    // Logged out here, and a login is stored: when the gateway knows it, it was made elsewhere
    // (after a status failure the same gateway stays stored, so the gateway decides).
    const QString stored = qs(settings.storedGateway().value_or(std::string()));
    if (stored.isEmpty() || settings.loggedOutOnPurpose()) return;
    adopting_ = true;
    std::weak_ptr<bool> alive = alive_;
    session_->queryStatus(ss(stored), [this, alive, stored](const Session::StatusResult& r) {
        if (auto a = alive.lock(); !a || !*a) return;
        adopting_ = false;
        if (!r.ok || loggedIn_ || loading_ || statusRunning_) return;
        gwUrl = stored;
        view_.setText(Element::NameField,
                      qs(session_->settings().storedAccount().value_or(std::string())));
        loginUsername.clear();
        beginUsage(false);
        setViewControl(true);
        showLoginDetails();
        view_.setText(Element::StatusLine, QString());
        startHttpStatusTimer();
    });
}

void TavexClientWSViewController::showFigures(const QString& timeText, const QString& flowText) {
    // As the engine holds them: the gateway's time text as written, the traffic in MiB. The
    // view shows them as plain text.
    view_.setText(Element::TimeLabel, timeText);
    view_.setText(Element::FluxLabel, flowText);
}

void TavexClientWSViewController::statusFail() {
    // The gateway stays, in memory and stored: the next login asks it first, and the next start
    // restores it.
    statusRunning_ = false;
    reconnecting_ = false;
    view_.setText(Element::StatusLine, QString());
    setViewControl(false);
    showKeeper();
    if (refusedCertificate_) {
        const EngineOutcome refused = *refusedCertificate_;
        refusedCertificate_.reset();
        showCertificateStep(refused);
        return;
    }
    showAlert(tr("Logged out by the gateway"), errorMessage.value_or(QString()),
              TavexView::Alert::Icon::Warning);
}

void TavexClientWSViewController::loggedOutElsewhere() {
    // Logged out elsewhere on purpose: no alert; a login made elsewhere brings it back.
    gwUrl.clear();
    reconnecting_ = false;
    setViewControl(false);
    if (!session_->settings().switchOn(ClientSettings::Switch::Remember))
        view_.setText(Element::PassField, QString());
    view_.setText(Element::StatusLine, tr("Logged out."));
}

void TavexClientWSViewController::onKeepAlive(const Session::Event& se) {
    using Kind = KeepAlive::Event::Kind;
    const KeepAlive::Event& e = se.event;
    switch (e.kind) {
        case Kind::Online: {
            showFigures(qs(e.outcome.timeText), qs(e.outcome.flowText));
            clearProblem();
            refusedCertificate_.reset();
            recordUsage(e.outcome);
            view_.setTrayState(true, tr("Used time: %1 min, Used traffic: %2 MiB")
                                         .arg(qs(e.outcome.timeText), qs(e.outcome.flowText)));
            if (!loggedIn_) setViewControl(true);
            view_.setText(Element::StatusLine, statusNote_);
            if (reconnecting_) {
                reconnecting_ = false;
                view_.withdrawNotice(Notice::LoginLost);
                view_.notify(Notice::LoginBack, tr("Logged in again"),
                             tr("The login at %1 is back.").arg(gwUrl));
            }
            break;
        }
        case Kind::StatusLost: {
            showFigures(QStringLiteral("0"), QStringLiteral("0"));
            errorMessage = qL("TvClient_StatusError");
            view_.setTrayState(false, qL("TvClient_StatusError"));
            showProblem(qL("TvClient_StatusError"), qs(e.outcome.detail));
            // A logout the user made elsewhere is their own doing: nothing to tell.
            if (session_->settings().loggedOutOnPurpose()) break;
            view_.withdrawNotice(Notice::LoginBack);
            if (session_->settings().switchOn(ClientSettings::Switch::Reconnect)) {
                reconnecting_ = true;
                view_.setText(Element::StatusLine, tr("The login was lost; logging in again…"));
                view_.notify(Notice::LoginLost, tr("Login lost"),
                             tr("The gateway %1 no longer has the login; logging in again.")
                                 .arg(qs(e.gateway)));
            } else {
                view_.notify(Notice::LoginLost, tr("Login lost"), qL("TvClient_StatusError"));
            }
            break;
        }
        case Kind::LoggingIn:
            view_.setText(Element::StatusLine, tr("Logging in again…"));
            break;
        case Kind::LoggedIn:
        case Kind::AlreadyOnline: {
            gwUrl = qs(e.gateway);
            beginUsage(e.kind == Kind::LoggedIn);
            showLoginDetails();
            const QString account =
                qs(session_->settings().storedAccount().value_or(std::string()));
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
            errorMessage = e.outcome.message ? *qs(e.outcome.message) : qL("TvClient_StatusError");
            view_.setText(Element::StatusLine, qs(se.text));
            if (e.outcome.certificateRefused && !e.outcome.certificateEndpoint.empty()) {
                refusedCertificate_ = e.outcome;
                showProblem(certificateRefusedText(qs(e.outcome.certificateEndpoint)));
            } else {
                showProblem(*errorMessage, qs(e.outcome.detail));
            }
            break;
        case Kind::LoginNotPossible:
            errorMessage = qs(e.text);
            view_.setText(Element::StatusLine, qs(e.text));
            showProblem(qs(e.text));
            break;
        case Kind::SettingsNotSaved:
            reportSettingsNotSaved(qs(e.text));
            break;
        case Kind::RetryIn:
        case Kind::KeptElsewhere:
        case Kind::LoggedOutMeanwhile:
            view_.setText(Element::StatusLine, qs(se.text));
            break;
        case Kind::Paused:
            // The keep-alive waits for a login made elsewhere; one made here starts afresh.
            statusRunning_ = false;
            loggedOutElsewhere();
            break;
        case Kind::Resumed:
            gwUrl = qs(e.gateway);
            statusRunning_ = true;
            loginUsername.clear();
            beginUsage(false);
            setViewControl(true);
            showLoginDetails();
            view_.setText(Element::StatusLine, QString());
            view_.withdrawNotice(Notice::LoginLost);
            break;
        case Kind::Ended:
            if (!e.ok) {
                // The keep-alive stopped trying (the account refused, no password to try with):
                // the user has to act, and may not be looking at the window.
                if (reconnecting_)
                    view_.notify(Notice::ReconnectGivenUp, tr("Reconnect stopped"),
                                 errorMessage.value_or(qL("TvClient_StatusError")));
                statusFail();
            }
            break;
        case Kind::NetworkAsksForLogin:
            // Logged in, the keep-alive has been woken and tells what it finds; logged out, the
            // user is told why the network does not work.
            if (!loggedIn_ && !loading_) {
                portalNoted_ = true;
                view_.setText(Element::StatusLine, tr("This network asks for a login."));
            }
            break;
        case Kind::NetworkConfirmed:
            qCInfo(lcController) << qs(se.text);
            if (loggedIn_ && statusNote_.isEmpty()) view_.setText(Element::StatusLine, qs(se.text));
            break;
        case Kind::NetworkState:
            if (portalNoted_ && !loggedIn_ && !loading_)
                view_.setText(Element::StatusLine, QString());
            portalNoted_ = false;
            break;
        case Kind::Restoring:
        case Kind::NetworkChanged:
        case Kind::NothingToWatch:
        case Kind::Waiting:
            break;
    }
    showKeeper();
}

// ---- switches and fields --------------------------------------------------------------------

void TavexClientWSViewController::changeSwitch(Element sw) {
    using S = ClientSettings::Switch;
    const S which = sw == Element::RememberSwitch            ? S::Remember
                    : sw == Element::SignSwitch              ? S::SignIn
                    : sw == Element::ReportSwitch            ? S::Report
                    : sw == Element::VersionCheckSwitch      ? S::VersionCheck
                    : sw == Element::StrictCertificateSwitch ? S::StrictCertificate
                                                             : S::Reconnect;
    std::weak_ptr<bool> alive = alive_;
    // The write runs off this thread; the switches then show what is stored: the rules'
    // consequences, or the old state after a failed write.
    session_->setSwitch(
        which, view_.isSwitchOn(sw), std::nullopt, [this, alive](const Session::SwitchResult& r) {
            if (auto a = alive.lock(); !a || !*a) return;
            if (r.needsPassword)
                showAlert(tr("Password needed"),
                          tr("No password is kept to log in again with. Log "
                             "out, then log in: the password the gateway "
                             "accepts is kept for this switch."),
                          TavexView::Alert::Icon::Information);
            else if (!r.ok)
                reportSettingsNotSaved(qs(r.error));
            else if (!r.note.empty())
                showAlert(tr("Settings"), qs(r.note), TavexView::Alert::Icon::Information);
            showSwitches(r.now);
        });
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

void TavexClientWSViewController::reportChanged() {
    changeSwitch(Element::ReportSwitch);
}

void TavexClientWSViewController::versionCheckChanged() {
    changeSwitch(Element::VersionCheckSwitch);
}

void TavexClientWSViewController::strictCertificateChanged() {
    changeSwitch(Element::StrictCertificateSwitch);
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
