// The main screen's controller: the login and logout flows, the messages, the status refresh and
// reconnect, the preferences and automatic sign-in, the captions and the two screen states. The
// session (client/) does the work and keeps the rules; this class presents what it reports and
// follows what other processes do with the same data folder. It reaches the screen only through
// TavexView, so tests drive it with a recording view and a scripted engine. Everything runs on
// the main thread.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "KeepAlive.h"
#include "Session.h"
#include "TavexView.h"
#include "UpdateManager.h"
#include "UsageMeter.h"

namespace tavex {

class Analytics;
class UsageReadings;

// What the controller's surroundings give it; every member may stay as it is.
struct ControllerOptions {
    // The prompt for an offer that is not compulsory has a third button that ignores the
    // offered version from then on.
    bool offerIgnoreVersion = kOfferIgnoreVersionDefault;

#ifdef TAVEX_OFFER_IGNORE_VERSION
    static constexpr bool kOfferIgnoreVersionDefault = TAVEX_OFFER_IGNORE_VERSION;
#else
    static constexpr bool kOfferIgnoreVersionDefault = true;
#endif

    // The clock for "since when" and the day a reading belongs to; empty: this machine's.
    std::function<QDateTime()> now;
    // The daily readings file; empty: TavexUsage.db in the session's data folder.
    QString usageFile;
};

class TavexClientWSViewController : public QObject {
    Q_OBJECT

  public:
    using Element = TavexView::Element;
    using Notice = TavexView::Notice;

    using Options = ControllerOptions;

    // Neither `view` nor `analytics` is owned; both must outlive the controller. The controller
    // is the only owner of `session`.
    TavexClientWSViewController(TavexView& view, std::unique_ptr<Session> session,
                                Analytics& analytics, Options options = {});
    // Stops the status refresh first, then the session (and with it the engine).
    ~TavexClientWSViewController() override;
    TavexClientWSViewController(const TavexClientWSViewController&) = delete;
    TavexClientWSViewController& operator=(const TavexClientWSViewController&) = delete;

    // Captions, the logged-out screen, the stored settings, then the restore path or the
    // automatic sign-in. Called once, after the view exists.
    void viewDidLoad();

    // Button and switch actions.
    void onLogin();
    void onLogout();
    void rememberChanged();
    void signChanged();
    void reconnectChanged();
    // The privacy entries of the window's menu.
    void reportChanged();
    void versionCheckChanged();
    void strictCertificateChanged();
    void backgroundTap();
    // Whether an edit of a text field replacing `length` characters at `position` with
    // `replacement` is accepted: only edits that start below kFieldLimit.
    bool textFieldShouldChange(Element field, int position, int length, const QString& replacement);
    // The return key: the field gives up the focus; accepted.
    bool textFieldShouldReturn(Element field);

    // The application delegate's animated exit, for a declined compulsory upgrade.
    void setExitApplication(std::function<void()> exitApplication) {
        exitApplication_ = std::move(exitApplication);
    }

    // The version check's outcome (from the UpdateManager) and the prompt's buttons.
    void hasNewVersion(const std::optional<QString>& version, const std::optional<QString>& url,
                       const std::optional<QString>& verdesc, bool isForceUpgrade);
    void noNewVersion();
    void alertViewClickedButtonAtIndex(int tag, int buttonIndex);

    // State for the tray and the window.
    bool isLoggedIn() const { return loggedIn_; }
    // A login or logout is under way (the loading overlay is shown).
    bool isBusy() const { return loading_; }
    const QString& gateway() const { return gwUrl; }
    Session& session() { return *session_; }

    static constexpr int kFieldLimit = 32;
    static constexpr const char* kServerInfoEvent = "Event_Server_Info";
    // The update prompt's tag and its buttons.
    static constexpr int kUpdateAlertTag = 1000;
    static constexpr int kUpdateLaterButton = 0;
    static constexpr int kUpdateNowButton = 1;
    static constexpr int kUpdateIgnoreButton = 2;
    // The certificate step: button 1 trusts the certificate the gateway showed and logs in.
    static constexpr int kCertificateAlertTag = 1001;
    static constexpr int kTrustCertificateButton = 1;
    // The usage chart's days, and the most samples of one login it keeps (a day at 30 s; older
    // ones are thinned out beyond that).
    static constexpr int kChartDays = 30;
    static constexpr int kMaxSessionSamples = 2880;

  public slots:
    // The network changed (a link came up, an address or the default route changed): check the
    // login soon.
    void networkChanged();
    // Another process (the command line, a watch) changed the settings file: its login, logout
    // or switches show here too.
    void settingsChanged();

  signals:
    // The screen switched between logged in (true) and logged out.
    void loggedInChanged(bool loggedIn);

  private:
    void setInterface();
    void setViewControl(bool loggedIn);
    void startLoading();
    void stopLoading();
    void initFileSetting();
    void startHttpStatusTimer();
    void stopHttpStatusTimer();
    void checkAppVersion();

    void loginDone(const Session::LoginResult& result);
    void loginSuccess(const Session::LoginResult& result);
    void loginFail();
    // A changed certificate in a login that went on: the status line and a notification.
    void noteCertificate(const EngineOutcome& outcome);
    void logoutDone(const Session::LogoutResult& result);
    void logoutSuccess(const Session::LogoutResult& result);
    void logoutFail(const Session::LogoutResult& result);
    void statusFail();
    void loggedOutElsewhere();
    void onKeepAlive(const Session::Event& event);
    void showFigures(const QString& timeText, const QString& flowText);
    void showSwitches(const ClientSettings::Switches& s);
    void showKeeper();
    void changeSwitch(Element sw);
    void showAlert(const QString& title, const QString& message, TavexView::Alert::Icon icon);
    void reportSettingsNotSaved(const QString& error);
    void showUpdatePrompt(const QString& description, bool openable);
    // A strict refusal of a changed certificate: both fingerprints, and the choice to trust the
    // new one (never the default).
    void showCertificateStep(const EngineOutcome& outcome);
    void trustNewCertificate(const QString& endpoint);
    static QString certificateRefusedText(const QString& endpoint);
    // The last problem, kept on screen with its detail until the next success.
    void showProblem(const QString& message, const QString& detail = QString());
    void clearProblem();
    // The logged-in screen's account, gateway and since when.
    void showLoginDetails();
    QString filesText() const;
    QDateTime now() const;
    // A new login began: its chart starts afresh; `fromZero`: it was made here, so the
    // gateway's figures count from nothing.
    void beginUsage(bool fromZero);
    void recordUsage(const EngineOutcome& outcome);
    void showDailyUsage();

    TavexView& view_;
    Analytics& analytics_;
    Options options_;
    std::unique_ptr<Session> session_;

    QString loginUsername;
    QString loginPassword;
    QString gwUrl;
    std::optional<QString> errorMessage;
    bool loggedIn_ = false;
    bool loading_ = false;
    bool statusRunning_ = false;
    // The login was lost and the keep-alive is logging in again.
    bool reconnecting_ = false;
    // What the status line keeps saying while this login lasts: a changed certificate, a
    // password stored unchecked.
    QString statusNote_;
    // A status asked to see whether a login stored elsewhere is online.
    bool adopting_ = false;
    // The status line says that the network asks for a login (NetworkManager found a portal).
    bool portalNoted_ = false;
    UpdateManager* _updateManager = nullptr;
    UpdateManagerDelegate updateDelegate_;
    bool _appVerRequestSuccess = false;
    bool _isForceUpgrade = false;
    QString _updateAppUrl;
    // What each button of the shown prompt does (a kUpdate...Button), by its place.
    QList<int> updatePromptButtons_;
    QString _updateAppVer;
    std::function<void()> exitApplication_;
    // An offer that came while the first start's login form was on screen: asked after the
    // login, so that nothing covers the form.
    bool promptDeferred_ = false;
    QString deferredDescription_;
    bool deferredOpenable_ = false;
    // A strict certificate refusal of the keep-alive, shown as the certificate step when it
    // gives up.
    std::optional<EngineOutcome> refusedCertificate_;
    // Since when the login is on: from the gateway's used minutes where it gives them, else the
    // moment it was made here.
    std::optional<QDateTime> since_;
    QList<TavexView::UsageSample> sessionUsage_;
    std::unique_ptr<UsageReadings> usage_;
    UsageMeter meter_;
    // Ends the completions of engine calls still under way when the controller goes.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavex
