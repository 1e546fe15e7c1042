// Every key of the settings file, the coding of the stored values and the rules that tie the
// switches together. Both fronts go through this class: a key or a rule lives here once.
#pragma once

#include <QString>
#include <optional>

#include "SettingFileController.h"

namespace tavex {

// What a login leaves behind and what a restore or a later login needs.
struct StoredLogin {
    QString gateway;  // empty: no login to restore; the next login finds the gateway
    QString account;
    std::optional<QString> password;  // only while "remember" is on
};

class ClientSettings {
  public:
    // The settings file in `dataDir`; an empty text means the per-user application data folder.
    explicit ClientSettings(const QString& dataDir = QString());

    // Stored values are coded under this key (the same for every coded value).
    static constexpr const char* kSettingsKey = "MorvLatchKQzp";

    static constexpr const char* kGatewayKey = "TavexUrl";
    static constexpr const char* kAccountKey = "TavexUsername";
    static constexpr const char* kPasswordKey = "TavexPass";
    static constexpr const char* kRememberKey = "TavexRememberPass";
    static constexpr const char* kSignInKey = "TavexSignIn";
    static constexpr const char* kReconnectKey = "TavexReconnect";
    // Unless "NO": a login whose gateway shows another certificate than the one remembered for
    // it is refused (GatewayCertificates); "NO": it goes on with a warning.
    static constexpr const char* kStrictCertificateKey = "TavexStrictCertificate";
    // "YES" after a deliberate logout: a running keep-alive waits for the next login instead of
    // undoing it.
    static constexpr const char* kLoggedOutKey = "TavexLoggedOut";

    enum class Switch { Remember, SignIn, Reconnect, StrictCertificate };
    struct Switches {
        bool remember = false;
        bool signIn = false;
        bool reconnect = false;
        bool strictCertificate = true;
    };

    // A switch is on only when its stored text is exactly "YES"; "strict-certificate" is on
    // unless it is exactly "NO".
    Switches switches() const;
    bool switchOn(Switch which) const;
    // Sets a switch and keeps the rules: signing in or reconnecting by itself needs the password,
    // so turning either on turns "remember" on, and turning "remember" off turns both off and
    // erases the stored password. `password`, when given with one of the three turned on, is
    // stored with the switch (coded) and turns "remember" on: the password that sign-in and
    // reconnect will use. "strict-certificate" stands alone. One locked write; false (see lastError) when it failed.
    bool setSwitch(Switch which, bool on, const std::optional<QString>& password = std::nullopt);
    // The switch for a name the user types ("remember", "sign-in", "reconnect",
    // "strict-certificate").
    static std::optional<Switch> switchNamed(const QString& name);

    StoredLogin storedLogin() const;
    std::optional<QString> storedGateway() const;
    std::optional<QString> storedAccount() const;
    // The stored password, only while "remember" is on.
    std::optional<QString> storedPassword() const;
    // True after a deliberate logout, until the next successful login.
    bool loggedOutOnPurpose() const;

    // After a login the gateway accepted: the gateway, the account and, with "remember" on, the
    // password (otherwise any stored password is erased); the logged-out mark is cleared. The
    // switch is read under the same lock as the write, so a "remember off" that comes meanwhile
    // is never undone. False (see lastError) when the write failed.
    bool storeLogin(const QString& gateway, const QString& account, const QString& password);
    enum class Store { Stored, Failed, LoggedOutMeanwhile };
    // The same for a keep-alive's own login, which may have been under way while the user logged
    // out: when a deliberate logout was marked meanwhile nothing is stored
    // (LoggedOutMeanwhile), and the caller ends that login again.
    Store storeKeepAliveLogin(const QString& gateway, const QString& account,
                              const QString& password);
    // After a login that found the account online at `gateway`, so that the gateway checked
    // nothing: only what is missing is filled in, never a stored value replaced. The gateway and
    // the account when none is stored (and then the logged-out mark is cleared: the user asked to
    // be logged in), the password when "remember" is on, none is stored and `account` is the
    // stored account. `stored` tells whether anything was written, `passwordStored` whether the
    // password was. False when the write failed.
    bool storeMissing(const QString& gateway, const QString& account, const QString& password,
                      bool* stored = nullptr, bool* passwordStored = nullptr);
    // After a logout: no gateway to restore. `onPurpose` pauses a running keep-alive.
    bool forgetGateway(bool onPurpose);
    // Set before a deliberate logout goes out, so that a keep-alive that sees the login end
    // meanwhile does not log in again; cleared when the logout failed.
    bool setLoggedOutOnPurpose(bool on);

    // The reason for the last failed write: the path and the system's words.
    QString lastError() const { return lastError_; }
    QString filePath() const { return file_.filePath(); }

    static std::optional<QString> encode(const QString& text);
    static std::optional<QString> decode(const std::optional<QString>& coded);

  private:
    std::optional<QString> readCoded(const char* key) const;
    bool write(const QList<QPair<QString, QString>>& records);
    bool change(const SettingFileController::Decide& decide);
    Store storeAccepted(const QString& gateway, const QString& account, const QString& password,
                        bool unlessLoggedOut);

    SettingFileController file_;
    QString lastError_;
};

}  // namespace tavex
