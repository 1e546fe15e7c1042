// The Qt Widgets window: the one screen of the client in its two states (logged out: account,
// password and the Login button; logged in: used time and traffic, the account, gateway and since
// when, the usage chart and the Logout button), the three switches, the last problem, a status
// line, the version, the loading overlay, alerts, the settings and About views and the tray icon.
// It implements the thin view interface; what the user does goes to the controller through the
// actions it is given. Every text it shows is plain text with control characters removed.
#pragma once

#include <QMap>
#include <QWidget>
#include <functional>
#include <memory>

#include "TavexView.h"

class QAbstractButton;
class QFrame;
class QLabel;
class QAction;
class QLineEdit;
class QMenu;
class QPushButton;
class QPropertyAnimation;

namespace tavex {

class DesktopNotifier;
class LoadingOverlay;
class SettingsView;
class UsageChart;
class TavexClientWSViewController;
class TavexTray;
class ToggleSwitch;

class TavexMainWindow : public QWidget, public TavexView {
    Q_OBJECT
  public:
    // What the user's gestures call; any may be empty.
    struct Actions {
        std::function<void()> login;
        std::function<void()> logout;
        std::function<void(bool on)> rememberChanged;
        std::function<void(bool on)> signChanged;
        std::function<void(bool on)> reconnectChanged;
        // The privacy entries of the window's menu.
        std::function<void(bool on)> reportChanged;
        std::function<void(bool on)> versionCheckChanged;
        std::function<void(bool on)> strictCertificateChanged;
        // An edit replacing `length` characters at `position` with `replacement`; false refuses
        // it and the field keeps its text.
        std::function<bool(Element field, int position, int length, const QString& replacement)>
            shouldChangeText;
        std::function<bool(Element field)> shouldReturn;
        std::function<void()> backgroundTap;
    };

    struct Options {
        // Where the window keeps its one marker (the tray notice was given); empty: the
        // application's data folder.
        QString dataDir;
        // Make a tray icon where the desktop has a tray.
        bool tray = true;
        // The bus whose notification service is told (an address); empty: the session bus.
        QString notificationBus;
    };

    explicit TavexMainWindow(QWidget* parent = nullptr);
    TavexMainWindow(const Options& options, QWidget* parent = nullptr);
    ~TavexMainWindow() override;

    void setActions(Actions actions) { actions_ = std::move(actions); }
    // Every gesture routed to `controller`'s actions, which must outlive their use.
    static Actions actionsFor(TavexClientWSViewController& controller);

    // The widget behind an element (tests and screenshots reach the window through these).
    QWidget* widget(Element element) const { return widgets_.value(element); }
    LoadingOverlay* overlay() const { return overlay_; }
    TavexTray* tray() const { return tray_; }
    DesktopNotifier* notifier() const { return notifier_; }
    // The window's menu (behind the button in its header): the settings view and About.
    QMenu* menu() const { return menu_; }
    SettingsView* settingsView() const { return settings_; }
    UsageChart* chart() const { return chart_; }
    void showSettings();
    void showAbout();
    bool loggedInScreen() const;

    // Texts from outside are data: control characters (and bidirectional overrides, which can
    // disguise a text) are removed; line breaks are kept only where asked for.
    static QString plainText(const QString& text, bool keepLineBreaks = false);

    // TavexView
    QString text(Element element) const override;
    void setText(Element element, const QString& text) override;
    void setPlaceholder(Element field, const QString& text) override;
    void setHidden(Element element, bool hidden) override;
    void setEnabled(Element element, bool enabled) override;
    void setHint(Element element, const QString& text) override;
    void setSwitchOn(Element sw, bool on, bool animated) override;
    bool isSwitchOn(Element sw) const override;
    void resignFocus(Element field) override;
    void startLoading() override;
    void stopLoading() override;
    void showAlert(const Alert& alert, std::function<void(int button)> pressed) override;
    bool canOpenUrl(const QString& url) const override;
    bool openUrl(const QString& url) override;
    void postToMain(std::function<void()> work) override;
    std::unique_ptr<RepeatingTimer> startRepeatingTimer(int milliseconds,
                                                        std::function<void()> tick) override;
    void animateExit(std::function<void()> finished) override;
    void setTrayState(bool online, const QString& tooltip) override;
    void notify(Notice notice, const QString& title, const QString& message) override;
    void withdrawNotice(Notice notice) override;
    void showSessionUsage(const QList<UsageSample>& samples) override;
    void showDailyUsage(const QList<UsageDay>& days) override;

    static constexpr int kExitMs = 500;
    // The marker file that says the "still running in the tray" note was taken by the desktop's
    // notification service (a small file in the data folder, so that the note comes once per
    // install and not once per settings file).
    static constexpr const char* kTrayNoticeMarker = "tray-notice-given";

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void build();
    void wireField(QLineEdit* field, Element element);
    void wireSwitch(ToggleSwitch* sw, std::function<void(bool)> Actions::*action);
    void buildMenu(QWidget* button);
    void fitToScreen();
    void fitProblemLine();
    void updatePanels();
    void updateStatusLine();
    QString dataDir() const;
    bool trayNoticeGiven() const;
    void markTrayNoticeGiven();

    Options options_;
    Actions actions_;
    QMap<Element, QWidget*> widgets_;
    QWidget* loggedOutPanel_ = nullptr;
    QWidget* loggedInPanel_ = nullptr;
    QLabel* statusLine_ = nullptr;
    QLabel* stateIcon_ = nullptr;
    bool statusHidden_ = false;
    LoadingOverlay* overlay_ = nullptr;
    TavexTray* tray_ = nullptr;
    DesktopNotifier* notifier_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* settingsAction_ = nullptr;
    SettingsView* settings_ = nullptr;
    class AboutView* about_ = nullptr;
    UsageChart* chart_ = nullptr;
    QFrame* problem_ = nullptr;
    QWidget* stretch_ = nullptr;
    QPropertyAnimation* exit_ = nullptr;
    // The text each field had after the last accepted edit, to tell what an edit changed.
    QMap<Element, QString> fieldText_;
};

}  // namespace tavex
