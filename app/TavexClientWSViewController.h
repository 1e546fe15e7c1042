// The main screen's controller: the login and logout flows, the messages, the status refresh and
// reconnect (through the shared keep-alive), the preferences and automatic sign-in, the captions
// and the two screen states. It reaches the screen only through TavexView, so tests drive it
// with a recording view and a scripted engine. Everything runs on the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "KeepAlive.h"
#include "SessionEngine.h"
#include "TavexView.h"
#include "UpdateManager.h"

namespace tavex {

class Analytics;
class ClientSettings;

// What the controller's surroundings give it; every member may stay empty.
struct ControllerOptions {
    // Whether a directly attached network is up, and its name; empty: this machine's
    // (WiFiChecker over the shared reachability).
    std::function<bool()> onLocalNetwork;
    std::function<QString()> ssid;
    // The keep-alive's wake-up timer; empty: a QTimer on this thread. Tests hand in one
    // they fire by hand.
    std::function<std::unique_ptr<KeepAlive::Timer>()> makeTimer;
    // Shown as "Ver %1"; empty: the client version the engine reports.
    QString buildVersion;
    int statusIntervalSeconds = 30;
    // The push service asked for a newer version; empty: no version check is made (a simulated
    // portal without its own push service).
    QString pushUrl;
    // The device identifier the registration's token is made from.
    std::optional<QString> deviceId;
    // The folder of the ignored-versions file; empty: the data folder's "Documents".
    QString documentsDir;
    // Whether the companion application is installed; empty: ask the desktop.
    std::function<bool()> companionInstalled;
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

    using Options = ControllerOptions;

    // None of `view`, `settings`, `analytics` is owned; all must outlive the controller. The
    // controller is the only owner of `engine`.
    TavexClientWSViewController(TavexView& view, ClientSettings& settings,
                                std::unique_ptr<SessionEngine> engine, Analytics& analytics,
                                Options options = {});
    // Stops the status refresh first, then the engine.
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

    void loginDone(const LoginRequest& request, const EngineOutcome& outcome);
    void loginSuccess(const LoginRequest& request, const EngineOutcome& outcome);
    void loginFail();
    // A changed certificate in a login that went on: the status line and a notification.
    void noteCertificate(const EngineOutcome& outcome);
    void logoutDone(const EngineOutcome& outcome);
    void logoutSuccess();
    void logoutFail();
    void statusFail();
    void onKeepAlive(const KeepAlive::Event& event);
    void showFigures(const QString& timeText, const QString& flowText);
    void changeSwitch(Element sw);
    void showTvAlert(const std::optional<QString>& message);
    void reportSettingsNotSaved();
    bool onLocalNetwork() const;
    QString currentSsid() const;

    TavexView& view_;
    ClientSettings& settings_;
    Analytics& analytics_;
    Options options_;
    // Declared so that destruction ends the keep-alive and its timer before the engine.
    std::unique_ptr<SessionEngine> engine_;
    std::unique_ptr<KeepAlive::Timer> timer_;
    std::unique_ptr<KeepAlive> keepAlive_;

    QString loginUsername;
    QString loginPassword;
    QString gwUrl;
    std::optional<QString> errorMessage;
    bool loggedIn_ = false;
    bool loading_ = false;
    bool statusRunning_ = false;
    // The login was lost and the keep-alive is logging in again.
    bool reconnecting_ = false;
    // The last login met another certificate than the one remembered: kept on the status line.
    QString certificateWarning_;
    std::unique_ptr<UpdateManager> _updateManager;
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
