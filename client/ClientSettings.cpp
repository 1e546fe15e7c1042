/*
 * Keeps the client's switches, gateway, account and password in the settings file, and where a
 * desktop keyring answers, keeps the password there instead, with a mark in the file saying so.
 * Values are coded before storage, and an entry that decodes to the empty text reads back as no
 * value. Writes that depend on what is already stored go through change(), whose callback picks
 * the records from the file's current values under its lock. Keyring calls are made outside that
 * lock, their outcome is checked again inside it, and copies nothing points to are erased
 * afterwards. Failures leave lastError_, and keyring trouble leaves passwordNote_ for the caller
 * to show.
 */
#include "ClientSettings.h"

#include "Localization.h"
#include "PasswordKeyring.h"
#include "Utilities.h"

namespace tavex {

namespace {

// Switches and the keyring mark are stored as exactly these texts; anything else, absence
// included, matches neither.
const std::string kYes = "YES";
const std::string kNo = "NO";

std::string yesNo(bool on) {
    return on ? kYes : kNo;
}

std::string key(const char* k) {
    return k;
}

std::string tr(const char* text) {
    return translate("ClientSettings", text);
}

// Reconnect breaks out of the switch to the return after it, so every enumerator maps to a key.
const char* keyOf(ClientSettings::Switch which) {
    switch (which) {
        case ClientSettings::Switch::Remember:
            return ClientSettings::kRememberKey;
        case ClientSettings::Switch::SignIn:
            return ClientSettings::kSignInKey;
        case ClientSettings::Switch::StrictCertificate:
            return ClientSettings::kStrictCertificateKey;
        case ClientSettings::Switch::Report:
            return ClientSettings::kReportKey;
        case ClientSettings::Switch::VersionCheck:
            return ClientSettings::kVersionCheckKey;
        case ClientSettings::Switch::Reconnect:
            break;
    }
    return ClientSettings::kReconnectKey;
}

// Every switch with the name the user types, in the order help and show list them.
struct NamedSwitch {
    ClientSettings::Switch which;
    const char* name;
};
// Lookups in both directions scan this table; a name not in it has no switch, and a switch not in
// it has the empty name.
constexpr NamedSwitch kSwitchNames[] = {
    {ClientSettings::Switch::Remember, "remember"},
    {ClientSettings::Switch::SignIn, "sign-in"},
    {ClientSettings::Switch::Reconnect, "reconnect"},
    {ClientSettings::Switch::StrictCertificate, "strict-certificate"},
    {ClientSettings::Switch::Report, "report"},
    {ClientSettings::Switch::VersionCheck, "version-check"},
};

}  // namespace

// Without a data folder the controller is default-constructed. keyring may be null, and each
// keyring path checks for that before using it.
ClientSettings::ClientSettings(const std::string& dataDir, PasswordKeyring* keyring)
    : file_(dataDir.empty() ? SettingFileController() : SettingFileController(dataDir)),
      keyring_(keyring) {}

// No value means the coding failed; callers turn that into lastError_.
std::optional<std::string> ClientSettings::encode(const std::string& text) {
    // Nothing to keep is stored as the empty text, as a logout stores the gateway.
    if (text.empty()) return std::string();
    return Utilities::encodeString(text, kSettingsKey);
}

// An entry that decodes to the empty text reads as no value, so a blanked gateway, account or
// password field counts as absent.
std::optional<std::string> ClientSettings::decode(const std::optional<std::string>& coded) {
    auto value = Utilities::decodeString(coded, kSettingsKey);
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> ClientSettings::readCoded(const char* key) const {
    return decode(file_.readParamInSettingFile(key));
}

bool ClientSettings::onByDefault(Switch which) {
    return which == Switch::StrictCertificate || which == Switch::Report ||
           which == Switch::VersionCheck;
}

bool ClientSettings::usesPassword(Switch which) {
    return which == Switch::Remember || which == Switch::SignIn || which == Switch::Reconnect;
}

bool ClientSettings::switchOn(Switch which) const {
    // Example: with nothing stored, strict-certificate is on and remember is off; only "NO" turns
    // the first off, and only "YES" turns the second on.
    const std::optional<std::string> stored = file_.readParamInSettingFile(keyOf(which));
    // The certificate check and the two reports are on unless turned off: a file from before
    // such a switch existed (or one without it) has it on.
    return onByDefault(which) ? stored != kNo : stored == kYes;
}

ClientSettings::Switches ClientSettings::switches() const {
    return {switchOn(Switch::Remember),  switchOn(Switch::SignIn),
            switchOn(Switch::Reconnect), switchOn(Switch::StrictCertificate),
            switchOn(Switch::Report),    switchOn(Switch::VersionCheck)};
}

std::optional<ClientSettings::Switch> ClientSettings::switchNamed(const std::string& name) {
    for (const NamedSwitch& s : kSwitchNames)
        if (name == s.name) return s.which;
    return std::nullopt;
}

std::string ClientSettings::nameOf(Switch which) {
    for (const NamedSwitch& s : kSwitchNames)
        if (s.which == which) return s.name;
    return std::string();
}

// Writes the given records as they are. On failure, lastError_ gets the controller's message, or
// the file path when it has none.
bool ClientSettings::write(const Records& records) {
    if (file_.writeParamsInSettingFile(records)) {
        lastError_.clear();
        return true;
    }
    lastError_ = file_.lastError();
    if (lastError_.empty()) lastError_ = file_.filePath();
    return false;
}

// Collects the records first, then chooses one of three writes: a change() that reads the account
// for remember off, a change() that adds the password for a switch that needs one, and a plain
// write otherwise.
bool ClientSettings::setSwitch(Switch which, bool on, const std::optional<std::string>& password) {
    passwordNote_.clear();
    Records records;
    auto put = [&](const char* k, const std::string& value) { records.push_back({k, value}); };
    switch (which) {
        case Switch::Remember:
            if (!on) {
                // Nothing may sign in or reconnect without the password, and a password the
                // user no longer wants kept does not stay on disk.
                put(kSignInKey, kNo);
                put(kReconnectKey, kNo);
                put(kPasswordKey, std::string());
            }
            put(kRememberKey, yesNo(on));
            break;
        case Switch::SignIn:
        case Switch::Reconnect:
            // Turning sign-in or reconnect on also turns remember on, since both need a stored
            // password; turning them off leaves remember alone.
            if (on) put(kRememberKey, kYes);
            put(keyOf(which), yesNo(on));
            break;
        case Switch::StrictCertificate:
        case Switch::Report:
        case Switch::VersionCheck:
            put(keyOf(which), yesNo(on));
            break;
    }
    if (which == Switch::Remember && !on) {
        std::optional<std::string> account;
        // The account is read under the lock, so the keyring entry erased afterwards is the one
        // the file named when these records went in.
        const bool written = change([&](const Lookup& current) {
            account = decode(current(key(kAccountKey)));
            return records;
        });
        if (!written) return false;
        // ... nor in the keyring: the mark stays until the keyring has let it go, so that a
        // later run that reaches the keyring erases it.
        if (account) eraseFromKeyring({*account}, true);
        return true;
    }
    // The password that signing in or reconnecting by itself will use; never with "off", and
    // the switches that stand alone have nothing to do with it.
    if (password && !password->empty() && on && usesPassword(which)) {
        const auto coded = encode(*password);
        if (!coded) {
            lastError_ = filePath() + ": the password could not be coded";
            return false;
        }
        const std::optional<std::string> account = storedAccount();
        // The keyring store comes before the lock. If another run changed the account in the
        // meantime, the check below puts the password in the file instead.
        const KeyringWrite k =
            account ? keepInKeyring(*account, storedGateway().value_or(std::string()), *password)
                    : KeyringWrite{};
        put(kRememberKey, kYes);
        return change([&](const Lookup& current) {
            // The keyring's copy counts only for the account it was stored under.
            const bool inKeyring = k.stored && decode(current(key(kAccountKey))) == account;
            Records all = records;
            all.push_back({key(kPasswordKey), inKeyring ? std::string() : *coded});
            all.push_back({key(kPasswordInKeyringKey), yesNo(inKeyring)});
            if (!inKeyring) noteKeyringRefused(k.problem);
            return all;
        });
    }
    // Also reached for remember on, and for sign-in or reconnect without a password: only the
    // switch records change, and any stored password stays.
    return write(records);
}

bool ClientSettings::keyringUsable() const {
    return keyring_ && keyring_->enabled();
}

// An unusable keyring, an empty account or an empty password gives stored false with an empty
// problem, so noteKeyringRefused says nothing; only a keyring that was asked and failed yields a
// problem text.
ClientSettings::KeyringWrite ClientSettings::keepInKeyring(const std::string& account,
                                                           const std::string& gateway,
                                                           const std::string& password) {
    KeyringWrite w;
    if (!keyringUsable() || account.empty() || password.empty()) return w;
    const KeyringResult r = keyring_->store(account, gateway, password);
    w.stored = r.done();
    if (!w.stored) w.problem = r.describe();
    return w;
}

void ClientSettings::noteKeyringRefused(const std::string& problem) {
    if (problem.empty()) return;
    passwordNote_ = arg(tr("The desktop keyring did not take the password (%1); it is kept in the "
                           "settings file until the keyring takes it."),
                        {problem});
}

void ClientSettings::eraseFromKeyring(const std::vector<std::string>& accounts, bool clearMark) {
    if (accounts.empty()) return;
    if (!keyringUsable()) {
        // Where no keyring answers, one that holds the password is reached on a later run.
        if (clearMark && file_.readParamInSettingFile(kPasswordInKeyringKey) == kYes)
            passwordNote_ = arg(tr("The password in the desktop keyring is erased the next time "
                                   "tavex runs where the keyring answers (here: %1)."),
                                {keyringProblem()});
        return;
    }
    std::string problem;
    // NotFound counts as erased, so an account without an entry does not block clearing the mark;
    // only the last failure's description is kept.
    for (const std::string& account : accounts) {
        const KeyringResult r = keyring_->erase(account);
        if (!r.done() && r.outcome != KeyringResult::Outcome::NotFound) problem = r.describe();
    }
    if (!problem.empty()) {
        passwordNote_ =
            arg(tr("The desktop keyring did not erase the password (%1); it is erased at "
                   "the next run that reaches the keyring."),
                {problem});
        return;
    }
    if (!clearMark) return;
    // The mark is cleared only if, under the lock, remember is still not "YES" and the mark is
    // still "YES", so a remember turned back on in the meantime keeps its keyring copy.
    change([](const Lookup& current) {
        Records records;
        if (current(key(kRememberKey)) != kYes && current(key(kPasswordInKeyringKey)) == kYes)
            records.push_back({key(kPasswordInKeyringKey), kNo});
        return records;
    });
}

std::optional<std::string> ClientSettings::storedGateway() const {
    return readCoded(kGatewayKey);
}

std::optional<std::string> ClientSettings::storedAccount() const {
    return readCoded(kAccountKey);
}

// The file's copy comes first, then the keyring. Unlike loadPassword, a keyring lookup is not
// forced (see keyringPassword).
std::optional<std::string> ClientSettings::storedPassword() const {
    if (!switchOn(Switch::Remember)) return std::nullopt;
    if (auto inFile = readCoded(kPasswordKey)) return inFile;
    return keyringPassword(false);
}

std::optional<std::string> ClientSettings::loadPassword() const {
    if (!switchOn(Switch::Remember)) return std::nullopt;
    if (auto inFile = readCoded(kPasswordKey)) return inFile;
    return keyringPassword(true);
}

// Only a file marked as keeping the password in the keyring, and holding an account, is looked up;
// the account is the name of the keyring entry. An empty password from the keyring reads as none.
std::optional<std::string> ClientSettings::keyringPassword(bool ask) const {
    if (!keyring_ || file_.readParamInSettingFile(kPasswordInKeyringKey) != kYes)
        return std::nullopt;
    const std::optional<std::string> account = storedAccount();
    if (!account) return std::nullopt;
    const std::string& name = *account;
    // Without ask, a cached answer is used when there is one; otherwise the lookup goes ahead only
    // when mayBlockReads() is true.
    if (!ask) {
        if (auto known = keyring_->known(name)) return known->password;
        if (!keyring_->mayBlockReads()) return std::nullopt;
    }
    const KeyringResult r = keyring_->lookup(name);
    if (!r.done() || !r.password || r.password->empty()) return std::nullopt;
    return (*r.password);
}

// The file's copy wins over the mark: a file holding both a password and the mark reports File.
ClientSettings::PasswordPlace ClientSettings::passwordPlace() const {
    if (!switchOn(Switch::Remember)) return PasswordPlace::None;
    if (readCoded(kPasswordKey)) return PasswordPlace::File;
    if (file_.readParamInSettingFile(kPasswordInKeyringKey) == kYes) return PasswordPlace::Keyring;
    return PasswordPlace::None;
}

// Empty without a keyring; otherwise the reason it is disabled, or the last problem it reported.
std::string ClientSettings::keyringProblem() const {
    if (!keyring_) return std::string();
    if (!keyring_->enabled()) return (keyring_->disabledReason());
    return (keyring_->lastProblem());
}

// True when there is keyring work for a stored account: a mark to follow (a copy to read or
// erase), or a remembered password still in the file to move.
bool ClientSettings::passwordNeedsKeyring() const {
    if (!keyringUsable() || !storedAccount()) return false;
    const bool remember = switchOn(Switch::Remember);
    const bool marked = file_.readParamInSettingFile(kPasswordInKeyringKey) == kYes;
    return marked || (remember && readCoded(kPasswordKey));
}

// Three cases, all with a usable keyring and a stored account: move the file's password into the
// keyring, finish the erasure of a remember-off, or look the password up once ahead of time. It
// returns false only when that move's change() fails.
bool ClientSettings::tidyPassword() {
    passwordNote_.clear();
    if (!passwordNeedsKeyring()) return true;
    const std::optional<std::string> account = storedAccount();
    const bool remember = switchOn(Switch::Remember);
    // The raw coded text is kept, so the check under the lock compares the stored entry exactly.
    const std::optional<std::string> coded = file_.readParamInSettingFile(kPasswordKey);
    const std::optional<std::string> inFile = decode(coded);
    if (remember && inFile) {
        // Into the keyring; out of the file only once the keyring has it, and only if the file
        // still holds that same password for that same account.
        const KeyringWrite k =
            keepInKeyring(*account, storedGateway().value_or(std::string()), *inFile);
        if (!k.stored) {
            noteKeyringRefused(k.problem);
            // Still true: the password stays in the file, and passwordNote_ tells why.
            return true;
        }
        return change([&](const Lookup& current) {
            Records records;
            if (current(key(kPasswordKey)) == coded && decode(current(key(kAccountKey))) == account)
                records = {{key(kPasswordKey), std::string()}, {key(kPasswordInKeyringKey), kYes}};
            return records;
        });
    }
    if (!remember) {
        // A "remember off" made where the keyring did not answer: its erasure is done now.
        eraseFromKeyring({*account}, true);
        return true;
    }
    // Asked now, so that a read that may not wait finds the answer.
    keyringPassword(true);
    return true;
}

bool ClientSettings::loggedOutOnPurpose() const {
    return (file_.readParamInSettingFile(kLoggedOutKey)) == kYes;
}

// A missing gateway or account becomes the empty text; the password stays optional and follows
// storedPassword's rules.
StoredLogin ClientSettings::storedLogin() const {
    StoredLogin s;
    s.gateway = storedGateway().value_or(std::string());
    s.account = storedAccount().value_or(std::string());
    s.password = storedPassword();
    return s;
}

// Like write, but decide sees the file's current values and picks the records; several callers
// return none when the file has moved on.
bool ClientSettings::change(const Decide& decide) {
    if (file_.changeParamsInSettingFile(decide)) {
        lastError_.clear();
        return true;
    }
    lastError_ = file_.lastError();
    if (lastError_.empty()) lastError_ = file_.filePath();
    return false;
}

// Only Stored counts as success. With unlessLoggedOut false, a logout made on purpose is
// overwritten, and its mark is set back to "NO".
bool ClientSettings::storeLogin(const std::string& gateway, const std::string& account,
                                const std::string& password) {
    return storeAccepted(gateway, account, password, false) == Store::Stored;
}

// Passes unlessLoggedOut, so a logout made on purpose while this login ran is kept and reported as
// LoggedOutMeanwhile.
ClientSettings::Store ClientSettings::storeKeepAliveLogin(const std::string& gateway,
                                                          const std::string& account,
                                                          const std::string& password) {
    return storeAccepted(gateway, account, password, true);
}

// Stores the gateway and the account and clears the logged-out mark. Where the password goes
// depends on remember and on whether the keyring took it; afterwards, keyring copies that no entry
// points to are erased.
ClientSettings::Store ClientSettings::storeAccepted(const std::string& gateway,
                                                    const std::string& account,
                                                    const std::string& password,
                                                    bool unlessLoggedOut) {
    passwordNote_.clear();
    const auto codedGateway = encode(gateway);
    const auto codedAccount = encode(account);
    const auto codedPassword = encode(password);
    if (!codedGateway || !codedAccount || !codedPassword) {
        lastError_ = file_.filePath() + ": the values could not be coded";
        return Store::Failed;
    }
    // The keyring is asked first, outside the file's lock, and only while "remember" is on; the
    // switch is read again under the lock, and a copy it then does not want is erased.
    const KeyringWrite k =
        switchOn(Switch::Remember) ? keepInKeyring(account, gateway, password) : KeyringWrite{};
    bool loggedOutMeanwhile = false;
    bool remember = false;
    std::optional<std::string> previousAccount;
    bool previousInKeyring = false;
    const bool written = change([&](const Lookup& current) {
        previousAccount = decode(current(key(kAccountKey)));
        previousInKeyring = current(key(kPasswordInKeyringKey)) == kYes;
        remember = current(key(kRememberKey)) == kYes;
        // Nothing is written, but the values read above are still used after the lock.
        if (unlessLoggedOut && current(key(kLoggedOutKey)) == kYes) {
            loggedOutMeanwhile = true;
            return Records();
        }
        Records records{{key(kGatewayKey), *codedGateway},
                        {key(kAccountKey), *codedAccount},
                        {key(kLoggedOutKey), kNo}};
        // With remember off the password field is blanked; with it on, the field holds the
        // password only when the keyring did not take it.
        records.push_back(
            {key(kPasswordKey), remember && !k.stored ? *codedPassword : std::string()});
        // With "remember" off the mark stays as it was until the keyring's copy is gone.
        if (remember) records.push_back({key(kPasswordInKeyringKey), yesNo(k.stored)});
        return records;
    });
    if (!written) return Store::Failed;
    // Example: account b replaces a, whose password was in the keyring, with remember on and a
    // keyring that takes b's password. The mark is written as "YES", a is erased from the keyring,
    // and the mark is not cleared, since clearMark is false.
    const bool sameAccount = previousAccount == account;
    if (loggedOutMeanwhile) {
        // Nothing stored; a copy the file does not point to would be left behind.
        if (k.stored && !(previousInKeyring && sameAccount)) eraseFromKeyring({account}, false);
        return Store::LoggedOutMeanwhile;
    }
    if (remember && !k.stored) noteKeyringRefused(k.problem);
    std::vector<std::string> unwanted;
    // With remember off, the new account's copy (stored if remember was turned off between the
    // first read and the lock) or an older copy of the same account is erased, and the mark is
    // cleared.
    if (!remember && (k.stored || (previousInKeyring && sameAccount))) unwanted.push_back(account);
    // The password of an account no longer stored does not stay behind either.
    if (previousInKeyring && previousAccount && !sameAccount) unwanted.push_back(*previousAccount);
    eraseFromKeyring(unwanted, !remember);
    return Store::Stored;
}

// Fills in only what the file lacks: a gateway (clearing the logged-out mark), an account, and the
// password only for the same account, with remember on and no password yet in the file or the
// keyring. stored and passwordStored may be null.
bool ClientSettings::storeMissing(const std::string& gateway, const std::string& account,
                                  const std::string& password, bool* stored, bool* passwordStored) {
    passwordNote_.clear();
    if (stored) *stored = false;
    if (passwordStored) *passwordStored = false;
    const auto codedGateway = encode(gateway);
    const auto codedAccount = encode(account);
    const auto codedPassword = encode(password);
    if (!codedGateway || !codedAccount || !codedPassword) {
        lastError_ = file_.filePath() + ": the values could not be coded";
        return false;
    }
    // A password that will be wanted goes to the keyring first (outside the lock); the decision
    // is made again under it.
    const bool wanted = !password.empty() && passwordPlace() == PasswordPlace::None &&
                        switchOn(Switch::Remember) && storedAccount().value_or(account) == account;
    const KeyringWrite k = wanted ? keepInKeyring(account, gateway, password) : KeyringWrite{};
    bool storedPassword = false;
    bool storedAnything = false;
    bool pointedToKeyring = false;
    const bool written = change([&](const Lookup& current) {
        Records records;
        if (!decode(current(key(kGatewayKey)))) {
            records.push_back({key(kGatewayKey), *codedGateway});
            records.push_back({key(kLoggedOutKey), kNo});
        }
        const std::optional<std::string> storedAccount = decode(current(key(kAccountKey)));
        if (!storedAccount) records.push_back({key(kAccountKey), *codedAccount});
        const bool sameAccount = storedAccount.value_or(account) == account;
        const bool inKeyring = current(key(kPasswordInKeyringKey)) == kYes;
        pointedToKeyring = inKeyring && sameAccount;
        if (sameAccount && !password.empty() && current(key(kRememberKey)) == kYes &&
            !decode(current(key(kPasswordKey))) && !inKeyring) {
            records.push_back({key(kPasswordKey), k.stored ? std::string() : *codedPassword});
            records.push_back({key(kPasswordInKeyringKey), yesNo(k.stored)});
            storedPassword = true;
        }
        storedAnything = !records.empty();
        return records;
    });
    if (written && storedPassword && !k.stored) noteKeyringRefused(k.problem);
    // Decided otherwise under the lock: a copy nothing points to is not left in the keyring.
    if (written && k.stored && !storedPassword && !pointedToKeyring)
        eraseFromKeyring({account}, false);
    if (stored) *stored = written && storedAnything;
    if (passwordStored) *passwordStored = written && storedPassword;
    return written;
}

// Written as it is, whatever else the file holds.
bool ClientSettings::setLoggedOutOnPurpose(bool on) {
    return write({{key(kLoggedOutKey), yesNo(on)}});
}

// A blanked gateway reads as absent (see decode). onPurpose also sets the logged-out mark, which
// storeKeepAliveLogin then respects.
bool ClientSettings::forgetGateway(bool onPurpose) {
    Records records{{key(kGatewayKey), std::string()}};
    if (onPurpose) records.push_back({key(kLoggedOutKey), kYes});
    return write(records);
}

}  // namespace tavex
