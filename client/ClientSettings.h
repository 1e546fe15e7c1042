// Every key of the settings file, the coding of the stored values and the rules that tie the
// switches together. Both fronts go through this class: a key or a rule lives here once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SettingFileController.h"

namespace tavex {

class PasswordKeyring;

// What a login leaves behind and what a restore or a later login needs.
struct StoredLogin {
    std::string gateway;  // empty: no login to restore; the next login finds the gateway
    std::string account;
    std::optional<std::string> password;  // only while "remember" is on
};

// Where the password lives. Where the desktop's keyring answers (a desktop session), the
// password is kept there and the settings file's "TavexPass" record stays empty, with
// "TavexPassKeyring" "YES" saying where it went; where none answers (the system unit, an ssh
// session, a router) it is kept in the settings file, coded, as before. A password found in the
// file while "remember" is on moves into the keyring at the first run that reaches one
// (tidyPassword), and leaves the file only once the keyring has confirmed the write. Turning
// "remember" off erases it from both. Every keyring call is made outside the file's lock, so a
// keyring that is slow to answer never holds up another process's settings write.
class ClientSettings {
  public:
    // The settings file in `dataDir`; an empty text means the per-user application data folder.
    // `keyring` (not owned; null: the settings file only) is shared by the settings objects of a
    // process.
    explicit ClientSettings(const std::string& dataDir = std::string(),
                            PasswordKeyring* keyring = nullptr);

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
    // "YES": the password is in the desktop keyring, "TavexPass" is empty.
    static constexpr const char* kPasswordInKeyringKey = "TavexPassKeyring";
    // What leaves the machine besides the login itself, each on until turned off: the report to
    // the update host after every login, and the push service's registration with its offer of
    // a newer version.
    static constexpr const char* kReportKey = "TavexReport";
    static constexpr const char* kVersionCheckKey = "TavexVersionCheck";

    enum class Switch { Remember, SignIn, Reconnect, StrictCertificate, Report, VersionCheck };
    struct Switches {
        bool remember = false;
        bool signIn = false;
        bool reconnect = false;
        bool strictCertificate = true;
        bool report = true;
        bool versionCheck = true;
    };

    // Off by default, a switch is on only when its stored text is exactly "YES"; the three that
    // are on by default ("strict-certificate", "report", "version-check") are off only when it
    // is exactly "NO".
    Switches switches() const;
    bool switchOn(Switch which) const;
    static bool onByDefault(Switch which);
    // Whether turning `which` on takes the password with it (remember, sign-in, reconnect).
    static bool usesPassword(Switch which);
    // Sets a switch and keeps the rules: signing in or reconnecting by itself needs the password,
    // so turning either on turns "remember" on, and turning "remember" off turns both off and
    // erases the stored password. `password`, when given with one of the three turned on, is
    // stored with the switch (coded) and turns "remember" on: the password that sign-in and
    // reconnect will use. "strict-certificate", "report" and "version-check" stand alone. One
    // locked write; false (see lastError) when it failed.
    bool setSwitch(Switch which, bool on,
                   const std::optional<std::string>& password = std::nullopt);
    // The switch for a name the user types ("remember", "sign-in", "reconnect",
    // "strict-certificate", "report", "version-check"), and the other way round.
    static std::optional<Switch> switchNamed(const std::string& name);
    static std::string nameOf(Switch which);

    StoredLogin storedLogin() const;
    std::optional<std::string> storedGateway() const;
    std::optional<std::string> storedAccount() const;
    // The stored password, only while "remember" is on: from the settings file, else from the
    // keyring, as it last answered (asked now where the keyring lets reads wait: the command
    // line).
    std::optional<std::string> storedPassword() const;
    // The same, with the keyring asked now (bounded): for a thread that may wait.
    std::optional<std::string> loadPassword() const;
    enum class PasswordPlace { None, File, Keyring };
    // Where the stored password is, as the settings file says (nothing is asked of the keyring);
    // None while "remember" is off.
    PasswordPlace passwordPlace() const;
    // Why the keyring is not used or did not answer last time; empty when it did.
    std::string keyringProblem() const;
    PasswordKeyring* keyring() const { return keyring_; }
    // Whether tidyPassword() has anything to ask of the keyring (read from the file alone).
    bool passwordNeedsKeyring() const;
    // Moves a password left in the settings file (with "remember" on) into the keyring, erases
    // from the keyring one that a "remember off" elsewhere could not reach, and otherwise asks the
    // keyring for the stored password, so that reads that may not wait find it. For a thread that
    // may wait. False (see lastError) when a settings write failed.
    bool tidyPassword();
    // What the last write did with the password that the user should hear of: the keyring did
    // not take it, or could not erase it. Empty when there is nothing to say.
    std::string passwordNote() const { return passwordNote_; }
    // True after a deliberate logout, until the next successful login.
    bool loggedOutOnPurpose() const;

    // After a login the gateway accepted: the gateway, the account and, with "remember" on, the
    // password (otherwise any stored password is erased); the logged-out mark is cleared. The
    // switch is read under the same lock as the write, so a "remember off" that comes meanwhile
    // is never undone. False (see lastError) when the write failed.
    bool storeLogin(const std::string& gateway, const std::string& account,
                    const std::string& password);
    enum class Store { Stored, Failed, LoggedOutMeanwhile };
    // The same for a keep-alive's own login, which may have been under way while the user logged
    // out: when a deliberate logout was marked meanwhile nothing is stored
    // (LoggedOutMeanwhile), and the caller ends that login again.
    Store storeKeepAliveLogin(const std::string& gateway, const std::string& account,
                              const std::string& password);
    // After a login that found the account online at `gateway`, so that the gateway checked
    // nothing: only what is missing is filled in, never a stored value replaced. The gateway and
    // the account when none is stored (and then the logged-out mark is cleared: the user asked to
    // be logged in), the password when "remember" is on, none is stored and `account` is the
    // stored account. `stored` tells whether anything was written, `passwordStored` whether the
    // password was. False when the write failed.
    bool storeMissing(const std::string& gateway, const std::string& account,
                      const std::string& password, bool* stored = nullptr,
                      bool* passwordStored = nullptr);
    // After a logout: no gateway to restore. `onPurpose` pauses a running keep-alive.
    bool forgetGateway(bool onPurpose);
    // Set before a deliberate logout goes out, so that a keep-alive that sees the login end
    // meanwhile does not log in again; cleared when the logout failed.
    bool setLoggedOutOnPurpose(bool on);

    // The reason for the last failed write: the path and the system's words.
    std::string lastError() const { return lastError_; }
    std::string filePath() const { return file_.filePath(); }

    static std::optional<std::string> encode(const std::string& text);
    static std::optional<std::string> decode(const std::optional<std::string>& coded);

  private:
    struct KeyringWrite {
        bool stored = false;  // the keyring confirmed it
        std::string problem;  // why it did not, when it was asked and did not
    };
    bool keyringUsable() const;
    KeyringWrite keepInKeyring(const std::string& account, const std::string& gateway,
                               const std::string& password);
    // Erases the passwords of `accounts` from the keyring; when `clearMark` and all went (or
    // were not there), and "remember" is still off, the file no longer says the keyring has one.
    void eraseFromKeyring(const std::vector<std::string>& accounts, bool clearMark);
    void noteKeyringRefused(const std::string& problem);
    std::optional<std::string> keyringPassword(bool ask) const;
    std::optional<std::string> readCoded(const char* key) const;
    using Records = SettingFileController::Records;
    using Lookup = SettingFileController::Lookup;
    using Decide = SettingFileController::Decide;
    bool write(const Records& records);
    bool change(const Decide& decide);
    Store storeAccepted(const std::string& gateway, const std::string& account,
                        const std::string& password, bool unlessLoggedOut);

    SettingFileController file_;
    PasswordKeyring* keyring_ = nullptr;
    std::string lastError_;
    std::string passwordNote_;
};

}  // namespace tavex
