// The thin view interface: everything the window's controller asks of the screen. The Qt window
// implements it; tests use a view that records the calls. No toolkit type crosses it.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace tavex {

class TavexView {
  public:
    // The elements of the main screen.
    enum class Element {
        NameField,
        PassField,
        NameLabel,
        PassLabel,
        LoginButton,
        UsedTimeLabel,
        UsedFluxLabel,
        TimeLabel,
        FluxLabel,
        MinLabel,
        MByteLabel,
        LogoutButton,
        RememberSwitch,
        RememberLabel,
        SignSwitch,
        SignLabel,
        ReconnectSwitch,
        ReconnectLabel,
        VersionLabel,
        // One line for the keep-alive's state ("Reconnecting in 30 s…"), shown instead of an
        // alert each time.
        StatusLine,
        // Who keeps the login alive (this window, a `tavex watch`), under the switches; hidden
        // while empty.
        KeeperLabel,
        // What leaves the machine besides the login: the report to the update host after each
        // login, and the version check with the push service. Checkable entries of the window's
        // menu (and the tray's), read and set as switches.
        ReportSwitch,
        VersionCheckSwitch,
        // The logged-in screen's details: the account, the gateway, and since when (local time
        // and how long).
        AccountValue,
        GatewayValue,
        SinceValue,
        // The last problem (a failed login, a lost login) with its detail, on either screen; it
        // stays until the next success. Hidden while empty.
        ProblemLine,
        // The settings view: refuse a gateway whose certificate changed, and where the files are.
        StrictCertificateSwitch,
        FilesLabel,
    };

    // What the desktop is told while the window may be out of sight. Nothing the user did
    // themselves is told (their logout is not "login lost").
    enum class Notice {
        LoginLost,           // the gateway no longer has the login
        LoginBack,           // the keep-alive logged in again
        ReconnectGivenUp,    // the keep-alive stopped trying; the user must act
        CertificateChanged,  // the gateway showed another certificate than the remembered one
        VersionOffered,      // a newer version is published
    };

    // A modal alert. Button 0 is the cancel button; the others follow in order.
    struct Alert {
        // The desktop's standard icon for what the alert tells.
        enum class Icon { Information, Warning, Critical, Question };
        QString title;
        QString message;  // shown as plain text, whatever it holds
        QString cancelButton;
        QStringList otherButtons;
        int tag = 0;
        Icon icon = Icon::Information;
        // The button Enter presses, by its index: the safe choice (0, the cancel button, unless
        // the alert says otherwise).
        int defaultButton = 0;
    };

    // One status answer of this login, for the usage chart: when (ms since the epoch) and the
    // gateway's figures; a figure the gateway did not give as a number is absent (negative).
    struct UsageSample {
        qint64 atMs = 0;
        double minutes = -1;
        double mebibytes = -1;
        bool operator==(const UsageSample&) const = default;
    };
    // One day of the readings kept on this machine.
    struct UsageDay {
        QString date;  // "YYYY-MM-DD"
        double minutes = 0;
        double mebibytes = 0;
        bool operator==(const UsageDay&) const = default;
    };

    // A repeating timer on the main thread; stops when destroyed.
    class RepeatingTimer {
      public:
        virtual ~RepeatingTimer() = default;
    };

    virtual ~TavexView() = default;

    // Texts of fields, labels and button titles. Every text is shown as plain text.
    virtual QString text(Element element) const = 0;
    virtual void setText(Element element, const QString& text) = 0;
    virtual void setPlaceholder(Element field, const QString& text) = 0;
    virtual void setHidden(Element element, bool hidden) = 0;
    virtual void setEnabled(Element element, bool enabled) = 0;
    // Why an element is as it is (a greyed switch says why); shown as its tooltip. Empty: none.
    virtual void setHint(Element element, const QString& text) = 0;
    // Switches: set with or without animation (never runs the switch's action); read.
    virtual void setSwitchOn(Element sw, bool on, bool animated) = 0;
    virtual bool isSwitchOn(Element sw) const = 0;
    // Takes the keyboard focus away from a field.
    virtual void resignFocus(Element field) = 0;

    // The loading overlay: slides down over the screen and fades in to 0.7 over 0.3 s, with a
    // spinning indicator; removed at once.
    virtual void startLoading() = 0;
    virtual void stopLoading() = 0;

    // Shows `alert` modally; `pressed` (may be empty) is told the index of the pressed button.
    virtual void showAlert(const Alert& alert, std::function<void(int button)> pressed) = 0;

    virtual bool canOpenUrl(const QString& url) const = 0;
    virtual bool openUrl(const QString& url) = 0;

    // Runs `work` on the main thread after what is under way there.
    virtual void postToMain(std::function<void()> work) = 0;
    // Fires `tick` every `milliseconds` on the main thread until the returned timer goes away.
    virtual std::unique_ptr<RepeatingTimer> startRepeatingTimer(int milliseconds,
                                                                std::function<void()> tick) = 0;

    // Animates the window away (0.5 s), then calls `finished` (which ends the process).
    virtual void animateExit(std::function<void()> finished) = 0;

    // The tray icon's state and tooltip; a view without a tray ignores them.
    virtual void setTrayState(bool online, const QString& tooltip) = 0;
    // A desktop notification of `notice`, replacing the one of the same kind still shown; plain
    // text. Where the desktop has no notification service, nothing is shown.
    virtual void notify(Notice notice, const QString& title, const QString& message) = 0;
    // Takes the notification of `notice` away, if one is shown (it no longer holds).
    virtual void withdrawNotice(Notice notice) = 0;

    // The usage chart: the samples of this login so far (empty: none yet), and the last days.
    virtual void showSessionUsage(const QList<UsageSample>& samples) = 0;
    virtual void showDailyUsage(const QList<UsageDay>& days) = 0;
};

}  // namespace tavex
