#include "ClientSettings.h"

#include <QCoreApplication>

#include "PasswordKeyring.h"
#include "QtText.h"
#include "Utilities.h"

namespace tavex {

namespace {

const QString kYes = QStringLiteral("YES");
const QString kNo = QStringLiteral("NO");

QString yesNo(bool on) {
    return on ? kYes : kNo;
}

QString key(const char* k) {
    return QString::fromLatin1(k);
}

std::string bytes(const QString& text) {
    return text.toUtf8().toStdString();
}

QString tr(const char* text) {
    return QCoreApplication::translate("ClientSettings", text);
}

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
constexpr NamedSwitch kSwitchNames[] = {
    {ClientSettings::Switch::Remember, "remember"},
    {ClientSettings::Switch::SignIn, "sign-in"},
    {ClientSettings::Switch::Reconnect, "reconnect"},
    {ClientSettings::Switch::StrictCertificate, "strict-certificate"},
    {ClientSettings::Switch::Report, "report"},
    {ClientSettings::Switch::VersionCheck, "version-check"},
};

SettingFileController::Records toRecords(const QList<QPair<QString, QString>>& records) {
    SettingFileController::Records out;
    out.reserve(static_cast<size_t>(records.size()));
    for (const auto& [key, value] : records) out.emplace_back(ss(key), ss(value));
    return out;
}

}  // namespace

ClientSettings::ClientSettings(const QString& dataDir, PasswordKeyring* keyring)
    : file_(dataDir.isEmpty() ? SettingFileController() : SettingFileController(ss(dataDir))),
      keyring_(keyring) {}

std::optional<QString> ClientSettings::encode(const QString& text) {
    // Nothing to keep is stored as the empty text, as a logout stores the gateway.
    if (text.isEmpty()) return QString();
    return qs(Utilities::encodeString(ss(text), kSettingsKey));
}

std::optional<QString> ClientSettings::decode(const std::optional<QString>& coded) {
    auto value = qs(Utilities::decodeString(ss(coded), kSettingsKey));
    if (value && value->isEmpty()) return std::nullopt;
    return value;
}

std::optional<QString> ClientSettings::readCoded(const char* key) const {
    return decode(qs(file_.readParamInSettingFile(key)));
}

bool ClientSettings::onByDefault(Switch which) {
    return which == Switch::StrictCertificate || which == Switch::Report ||
           which == Switch::VersionCheck;
}

bool ClientSettings::usesPassword(Switch which) {
    return which == Switch::Remember || which == Switch::SignIn || which == Switch::Reconnect;
}

bool ClientSettings::switchOn(Switch which) const {
    const std::optional<QString> stored = qs(file_.readParamInSettingFile(keyOf(which)));
    // The certificate check and the two reports are on unless turned off: a file from before
    // such a switch existed (or one without it) has it on.
    return onByDefault(which) ? stored != kNo : stored == kYes;
}

ClientSettings::Switches ClientSettings::switches() const {
    return {switchOn(Switch::Remember),  switchOn(Switch::SignIn),
            switchOn(Switch::Reconnect), switchOn(Switch::StrictCertificate),
            switchOn(Switch::Report),    switchOn(Switch::VersionCheck)};
}

std::optional<ClientSettings::Switch> ClientSettings::switchNamed(const QString& name) {
    for (const NamedSwitch& s : kSwitchNames)
        if (name == QLatin1String(s.name)) return s.which;
    return std::nullopt;
}

QString ClientSettings::nameOf(Switch which) {
    for (const NamedSwitch& s : kSwitchNames)
        if (s.which == which) return QString::fromLatin1(s.name);
    return QString();
}

bool ClientSettings::write(const QList<QPair<QString, QString>>& records) {
    if (file_.writeParamsInSettingFile(toRecords(records))) {
        lastError_.clear();
        return true;
    }
    lastError_ = qs(file_.lastError());
    if (lastError_.isEmpty()) lastError_ = qs(file_.filePath());
    return false;
}

bool ClientSettings::setSwitch(Switch which, bool on, const std::optional<QString>& password) {
    passwordNote_.clear();
    QList<QPair<QString, QString>> records;
    auto put = [&](const char* key, const QString& value) {
        records.append({QString::fromLatin1(key), value});
    };
    switch (which) {
        case Switch::Remember:
            if (!on) {
                // Nothing may sign in or reconnect without the password, and a password the
                // user no longer wants kept does not stay on disk.
                put(kSignInKey, kNo);
                put(kReconnectKey, kNo);
                put(kPasswordKey, QString());
            }
            put(kRememberKey, yesNo(on));
            break;
        case Switch::SignIn:
        case Switch::Reconnect:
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
        std::optional<QString> account;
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
    if (password && !password->isEmpty() && on && usesPassword(which)) {
        const auto coded = encode(*password);
        if (!coded) {
            lastError_ = QStringLiteral("%1: the password could not be coded").arg(filePath());
            return false;
        }
        const std::optional<QString> account = storedAccount();
        const KeyringWrite k =
            account ? keepInKeyring(*account, storedGateway().value_or(QString()), *password)
                    : KeyringWrite{};
        put(kRememberKey, kYes);
        return change([&](const Lookup& current) {
            // The keyring's copy counts only for the account it was stored under.
            const bool inKeyring = k.stored && decode(current(key(kAccountKey))) == account;
            QList<QPair<QString, QString>> all = records;
            all.append({key(kPasswordKey), inKeyring ? QString() : *coded});
            all.append({key(kPasswordInKeyringKey), yesNo(inKeyring)});
            if (!inKeyring) noteKeyringRefused(k.problem);
            return all;
        });
    }
    return write(records);
}

bool ClientSettings::keyringUsable() const {
    return keyring_ && keyring_->enabled();
}

ClientSettings::KeyringWrite ClientSettings::keepInKeyring(const QString& account,
                                                           const QString& gateway,
                                                           const QString& password) {
    KeyringWrite w;
    if (!keyringUsable() || account.isEmpty() || password.isEmpty()) return w;
    const KeyringResult r = keyring_->store(bytes(account), bytes(gateway), bytes(password));
    w.stored = r.done();
    if (!w.stored) w.problem = QString::fromStdString(r.describe());
    return w;
}

void ClientSettings::noteKeyringRefused(const QString& problem) {
    if (problem.isEmpty()) return;
    passwordNote_ = tr("The desktop keyring did not take the password (%1); it is kept in the "
                       "settings file until the keyring takes it.")
                        .arg(problem);
}

void ClientSettings::eraseFromKeyring(const QStringList& accounts, bool clearMark) {
    if (accounts.isEmpty()) return;
    if (!keyringUsable()) {
        // Where no keyring answers, one that holds the password is reached on a later run.
        if (clearMark && qs(file_.readParamInSettingFile(kPasswordInKeyringKey)) == kYes)
            passwordNote_ = tr("The password in the desktop keyring is erased the next time "
                               "tavex runs where the keyring answers (here: %1).")
                                .arg(keyringProblem());
        return;
    }
    QString problem;
    for (const QString& account : accounts) {
        const KeyringResult r = keyring_->erase(bytes(account));
        if (!r.done() && r.outcome != KeyringResult::Outcome::NotFound)
            problem = QString::fromStdString(r.describe());
    }
    if (!problem.isEmpty()) {
        passwordNote_ = tr("The desktop keyring did not erase the password (%1); it is erased at "
                           "the next run that reaches the keyring.")
                            .arg(problem);
        return;
    }
    if (!clearMark) return;
    change([](const Lookup& current) {
        QList<QPair<QString, QString>> records;
        if (current(key(kRememberKey)) != kYes && current(key(kPasswordInKeyringKey)) == kYes)
            records.append({key(kPasswordInKeyringKey), kNo});
        return records;
    });
}

std::optional<QString> ClientSettings::storedGateway() const {
    return readCoded(kGatewayKey);
}

std::optional<QString> ClientSettings::storedAccount() const {
    return readCoded(kAccountKey);
}

std::optional<QString> ClientSettings::storedPassword() const {
    if (!switchOn(Switch::Remember)) return std::nullopt;
    if (auto inFile = readCoded(kPasswordKey)) return inFile;
    return keyringPassword(false);
}

std::optional<QString> ClientSettings::loadPassword() const {
    if (!switchOn(Switch::Remember)) return std::nullopt;
    if (auto inFile = readCoded(kPasswordKey)) return inFile;
    return keyringPassword(true);
}

std::optional<QString> ClientSettings::keyringPassword(bool ask) const {
    if (!keyring_ || qs(file_.readParamInSettingFile(kPasswordInKeyringKey)) != kYes)
        return std::nullopt;
    const std::optional<QString> account = storedAccount();
    if (!account) return std::nullopt;
    const std::string name = bytes(*account);
    if (!ask) {
        if (auto known = keyring_->known(name))
            return known->password
                       ? std::optional<QString>(QString::fromStdString(*known->password))
                       : std::nullopt;
        if (!keyring_->mayBlockReads()) return std::nullopt;
    }
    const KeyringResult r = keyring_->lookup(name);
    if (!r.done() || !r.password || r.password->empty()) return std::nullopt;
    return QString::fromStdString(*r.password);
}

ClientSettings::PasswordPlace ClientSettings::passwordPlace() const {
    if (!switchOn(Switch::Remember)) return PasswordPlace::None;
    if (readCoded(kPasswordKey)) return PasswordPlace::File;
    if (qs(file_.readParamInSettingFile(kPasswordInKeyringKey)) == kYes)
        return PasswordPlace::Keyring;
    return PasswordPlace::None;
}

QString ClientSettings::keyringProblem() const {
    if (!keyring_) return QString();
    if (!keyring_->enabled()) return QString::fromStdString(keyring_->disabledReason());
    return QString::fromStdString(keyring_->lastProblem());
}

bool ClientSettings::passwordNeedsKeyring() const {
    if (!keyringUsable() || !storedAccount()) return false;
    const bool remember = switchOn(Switch::Remember);
    const bool marked = qs(file_.readParamInSettingFile(kPasswordInKeyringKey)) == kYes;
    return marked || (remember && readCoded(kPasswordKey));
}

bool ClientSettings::tidyPassword() {
    passwordNote_.clear();
    if (!passwordNeedsKeyring()) return true;
    const std::optional<QString> account = storedAccount();
    const bool remember = switchOn(Switch::Remember);
    const std::optional<QString> coded = qs(file_.readParamInSettingFile(kPasswordKey));
    const std::optional<QString> inFile = decode(coded);
    if (remember && inFile) {
        // Into the keyring; out of the file only once the keyring has it, and only if the file
        // still holds that same password for that same account.
        const KeyringWrite k =
            keepInKeyring(*account, storedGateway().value_or(QString()), *inFile);
        if (!k.stored) {
            noteKeyringRefused(k.problem);
            return true;
        }
        return change([&](const Lookup& current) {
            QList<QPair<QString, QString>> records;
            if (current(key(kPasswordKey)) == coded && decode(current(key(kAccountKey))) == account)
                records = {{key(kPasswordKey), QString()}, {key(kPasswordInKeyringKey), kYes}};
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
    return qs(file_.readParamInSettingFile(kLoggedOutKey)) == kYes;
}

StoredLogin ClientSettings::storedLogin() const {
    StoredLogin s;
    s.gateway = storedGateway().value_or(QString());
    s.account = storedAccount().value_or(QString());
    s.password = storedPassword();
    return s;
}

bool ClientSettings::change(const Decide& decide) {
    const auto bridged = [&decide](const SettingFileController::Lookup& current) {
        return toRecords(decide([&current](const QString& key) { return qs(current(ss(key))); }));
    };
    if (file_.changeParamsInSettingFile(bridged)) {
        lastError_.clear();
        return true;
    }
    lastError_ = qs(file_.lastError());
    if (lastError_.isEmpty()) lastError_ = qs(file_.filePath());
    return false;
}

bool ClientSettings::storeLogin(const QString& gateway, const QString& account,
                                const QString& password) {
    return storeAccepted(gateway, account, password, false) == Store::Stored;
}

ClientSettings::Store ClientSettings::storeKeepAliveLogin(const QString& gateway,
                                                          const QString& account,
                                                          const QString& password) {
    return storeAccepted(gateway, account, password, true);
}

ClientSettings::Store ClientSettings::storeAccepted(const QString& gateway, const QString& account,
                                                    const QString& password, bool unlessLoggedOut) {
    passwordNote_.clear();
    const auto codedGateway = encode(gateway);
    const auto codedAccount = encode(account);
    const auto codedPassword = encode(password);
    if (!codedGateway || !codedAccount || !codedPassword) {
        lastError_ = QStringLiteral("%1: the values could not be coded").arg(qs(file_.filePath()));
        return Store::Failed;
    }
    // The keyring is asked first, outside the file's lock, and only while "remember" is on; the
    // switch is read again under the lock, and a copy it then does not want is erased.
    const KeyringWrite k =
        switchOn(Switch::Remember) ? keepInKeyring(account, gateway, password) : KeyringWrite{};
    bool loggedOutMeanwhile = false;
    bool remember = false;
    std::optional<QString> previousAccount;
    bool previousInKeyring = false;
    const bool written = change([&](const Lookup& current) {
        previousAccount = decode(current(key(kAccountKey)));
        previousInKeyring = current(key(kPasswordInKeyringKey)) == kYes;
        remember = current(key(kRememberKey)) == kYes;
        if (unlessLoggedOut && current(key(kLoggedOutKey)) == kYes) {
            loggedOutMeanwhile = true;
            return QList<QPair<QString, QString>>();
        }
        QList<QPair<QString, QString>> records{{key(kGatewayKey), *codedGateway},
                                               {key(kAccountKey), *codedAccount},
                                               {key(kLoggedOutKey), kNo}};
        records.append({key(kPasswordKey), remember && !k.stored ? *codedPassword : QString()});
        // With "remember" off the mark stays as it was until the keyring's copy is gone.
        if (remember) records.append({key(kPasswordInKeyringKey), yesNo(k.stored)});
        return records;
    });
    if (!written) return Store::Failed;
    const bool sameAccount = previousAccount == account;
    if (loggedOutMeanwhile) {
        // Nothing stored; a copy the file does not point to would be left behind.
        if (k.stored && !(previousInKeyring && sameAccount)) eraseFromKeyring({account}, false);
        return Store::LoggedOutMeanwhile;
    }
    if (remember && !k.stored) noteKeyringRefused(k.problem);
    QStringList unwanted;
    if (!remember && (k.stored || (previousInKeyring && sameAccount))) unwanted << account;
    // The password of an account no longer stored does not stay behind either.
    if (previousInKeyring && previousAccount && !sameAccount) unwanted << *previousAccount;
    eraseFromKeyring(unwanted, !remember);
    return Store::Stored;
}

bool ClientSettings::storeMissing(const QString& gateway, const QString& account,
                                  const QString& password, bool* stored, bool* passwordStored) {
    passwordNote_.clear();
    if (stored) *stored = false;
    if (passwordStored) *passwordStored = false;
    const auto codedGateway = encode(gateway);
    const auto codedAccount = encode(account);
    const auto codedPassword = encode(password);
    if (!codedGateway || !codedAccount || !codedPassword) {
        lastError_ = QStringLiteral("%1: the values could not be coded").arg(qs(file_.filePath()));
        return false;
    }
    // A password that will be wanted goes to the keyring first (outside the lock); the decision
    // is made again under it.
    const bool wanted = !password.isEmpty() && passwordPlace() == PasswordPlace::None &&
                        switchOn(Switch::Remember) && storedAccount().value_or(account) == account;
    const KeyringWrite k = wanted ? keepInKeyring(account, gateway, password) : KeyringWrite{};
    bool storedPassword = false;
    bool storedAnything = false;
    bool pointedToKeyring = false;
    const bool written = change([&](const Lookup& current) {
        QList<QPair<QString, QString>> records;
        if (!decode(current(key(kGatewayKey)))) {
            records.append({key(kGatewayKey), *codedGateway});
            records.append({key(kLoggedOutKey), kNo});
        }
        const std::optional<QString> storedAccount = decode(current(key(kAccountKey)));
        if (!storedAccount) records.append({key(kAccountKey), *codedAccount});
        const bool sameAccount = storedAccount.value_or(account) == account;
        const bool inKeyring = current(key(kPasswordInKeyringKey)) == kYes;
        pointedToKeyring = inKeyring && sameAccount;
        if (sameAccount && !password.isEmpty() && current(key(kRememberKey)) == kYes &&
            !decode(current(key(kPasswordKey))) && !inKeyring) {
            records.append({key(kPasswordKey), k.stored ? QString() : *codedPassword});
            records.append({key(kPasswordInKeyringKey), yesNo(k.stored)});
            storedPassword = true;
        }
        storedAnything = !records.isEmpty();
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

bool ClientSettings::setLoggedOutOnPurpose(bool on) {
    return write({{QString::fromLatin1(kLoggedOutKey), yesNo(on)}});
}

bool ClientSettings::forgetGateway(bool onPurpose) {
    QList<QPair<QString, QString>> records{{QString::fromLatin1(kGatewayKey), QString()}};
    if (onPurpose) records.append({QString::fromLatin1(kLoggedOutKey), kYes});
    return write(records);
}

}  // namespace tavex
