// The main screen's controller: the login and logout flows, the messages, the status refresh and
// reconnect, the preferences and automatic sign-in, the captions and the two screen states. The
// session (client/) does the work and keeps the rules; this class presents what it reports and
// follows what other processes do with the same data folder. It reaches the screen only through
// TavexView, so tests drive it with a recording view and a scripted engine. Everything runs on
// the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "KeepAlive.h"
#include "Session.h"
#include "TavexView.h"
#include "UpdateManager.h"

namespace tavex {

class Analytics;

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
    void showTvAlert(const std::optional<QString>& message);
    void reportSettingsNotSaved(const QString& error);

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
    // Ends the completions of engine calls still under way when the controller goes.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavex
