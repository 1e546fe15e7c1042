// Tells the user what happened to the login while the window was out of sight, through the
// desktop's own notification service (org.freedesktop.Notifications on the session bus), which
// every desktop has whether or not it shows a tray. Where no service answers (a bare X session,
// an ssh session) it says nothing and the program carries on.
//
// One notification per kind at a time: a new one of the same kind replaces the one still shown
// (the service's replaces_id), so a flapping network leaves one "login lost", not twenty. What is
// worth a notification is the caller's call; the rule for it: nothing for the user's own actions
// (a logout they asked for is not "login lost"), and the "still running in the tray" note once
// per install (notifyOnce below).
//
// Every call to the service is asynchronous with a bounded wait (setCallTimeout); nothing here
// ever blocks the GUI thread. Texts are plain text: where the service reads markup in bodies, the
// body is escaped, so text from a gateway is shown as it is and never as markup.
#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <optional>

class QDBusPendingCallWatcher;

namespace tavex {

class DesktopNotifier : public QObject {
    Q_OBJECT
  public:
    enum class Kind {
        LoginLost,           // the gateway no longer has us logged in
        LoginBack,           // logged in again by the keep-alive
        ReconnectGivenUp,    // the keep-alive stopped trying; the user must act
        CertificateChanged,  // the gateway's certificate is not the one remembered
        VersionOffered,      // a newer version is published
        StillRunningInTray,  // the window was closed, the login is kept from the tray
    };
    Q_ENUM(Kind)

    // The application's name and icon as the service shows them: the desktop entry's name, the
    // icon the package installs into the hicolor theme, and the desktop entry itself (a hint
    // that lets a desktop group the notifications with the application).
    static constexpr const char* kAppName = "Tavex Client";
    static constexpr const char* kIconName = "tavex";
    static constexpr const char* kDesktopEntry = "tavex-client";
    // Longer texts are cut (with an ellipsis): a gateway's message can be any length.
    static constexpr int kMaxBodyLength = 1000;
    static constexpr int kMaxSummaryLength = 200;

    // On the session bus; tests give a connection to a private bus.
    explicit DesktopNotifier(QObject* parent = nullptr);
    explicit DesktopNotifier(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DesktopNotifier() override;

    // Bound on each call to the service, in milliseconds (default 5000).
    void setCallTimeout(int ms) { timeoutMs_ = ms; }

    // Shows `summary` and `body` as a notification of `kind`, replacing the previous one of that
    // kind. Returns at once; the outcome comes as shown() or failed(). While a notification of
    // the same kind is still on its way, only the latest waiting one is sent after it.
    void notify(Kind kind, const QString& summary, const QString& body);

    // The same, for a note the user should see once per install: shown unless `alreadyShown`.
    // The caller keeps the flag: it stores it (e.g. a "YES" record in its settings) when
    // shown(kind) arrives, i.e. once the service has taken the note, and passes it back here next
    // time. A note that no service took is therefore tried again at the next occasion. Returns
    // whether it was sent.
    bool notifyOnce(Kind kind, const QString& summary, const QString& body, bool alreadyShown);

    // Takes the notification of `kind` away if one is shown (e.g. "login lost" once the login is
    // back).
    void withdraw(Kind kind);

    // What the service will be sent for a body: control characters other than line breaks and
    // tabs replaced, cut to `maxLength`, and escaped when the service reads markup.
    static QString plainBody(const QString& text, bool serviceReadsMarkup,
                             int maxLength = kMaxBodyLength);

  signals:
    // The service took the notification of `kind` and gave it `id`.
    void shown(tavex::DesktopNotifier::Kind kind, uint id);
    // No service answered within the bound, or it refused; `reason` is for a log line.
    void failed(tavex::DesktopNotifier::Kind kind, const QString& reason);

  private:
    struct Request {
        QString summary;
        QString body;
    };
    struct Slot {
        uint id = 0;  // the service's id of the one shown; 0 for none
        bool inFlight = false;
        bool withdrawWhenShown = false;  // withdrawn while its Notify was on its way
        bool hasWaiting = false;         // `waiting` is to be sent once nothing is on its way
        Request waiting;
    };

    void askCapabilities();
    void send(Kind kind, const Request& request);
    void onNotified(Kind kind, QDBusPendingCallWatcher* call);
    void flush();
    void close(Slot& slot);
    void unavailable(const QString& reason);
    Q_SLOT void onClosed(uint id, uint reason);

    QDBusConnection bus_;
    int timeoutMs_ = 5000;
    // Whether the service reads markup in bodies; unknown until it has said.
    std::optional<bool> markup_;
    bool askingCapabilities_ = false;
    QHash<int, Slot> byKind_;
    bool loggedUnavailable_ = false;
};

}  // namespace tavex
