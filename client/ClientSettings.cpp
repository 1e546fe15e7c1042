#include "ClientSettings.h"

#include "Utilities.h"

namespace tavex {

namespace {

const QString kYes = QStringLiteral("YES");
const QString kNo = QStringLiteral("NO");

QString yesNo(bool on) {
    return on ? kYes : kNo;
}

const char* keyOf(ClientSettings::Switch which) {
    switch (which) {
        case ClientSettings::Switch::Remember:
            return ClientSettings::kRememberKey;
        case ClientSettings::Switch::SignIn:
            return ClientSettings::kSignInKey;
        case ClientSettings::Switch::StrictCertificate:
            return ClientSettings::kStrictCertificateKey;
        case ClientSettings::Switch::Reconnect:
            break;
    }
    return ClientSettings::kReconnectKey;
}

}  // namespace

ClientSettings::ClientSettings(const QString& dataDir)
    : file_(dataDir.isEmpty() ? SettingFileController() : SettingFileController(dataDir)) {}

std::optional<QString> ClientSettings::encode(const QString& text) {
    // Nothing to keep is stored as the empty text, as a logout stores the gateway.
    if (text.isEmpty()) return QString();
    return Utilities::encodeString(text, QString::fromLatin1(kSettingsKey));
}

std::optional<QString> ClientSettings::decode(const std::optional<QString>& coded) {
    auto value = Utilities::decodeString(coded, QString::fromLatin1(kSettingsKey));
    if (value && value->isEmpty()) return std::nullopt;
    return value;
}

std::optional<QString> ClientSettings::readCoded(const char* key) const {
    return decode(file_.readParamInSettingFile(QString::fromLatin1(key)));
}

bool ClientSettings::switchOn(Switch which) const {
    const auto value = file_.readParamInSettingFile(QString::fromLatin1(keyOf(which)));
    // The certificate check is strict unless turned off: a file from before the switch existed
    // (or one without it) is strict too.
    if (which == Switch::StrictCertificate) return value != kNo;
    return value == kYes;
}

ClientSettings::Switches ClientSettings::switches() const {
    return {switchOn(Switch::Remember), switchOn(Switch::SignIn), switchOn(Switch::Reconnect),
            switchOn(Switch::StrictCertificate)};
}

std::optional<ClientSettings::Switch> ClientSettings::switchNamed(const QString& name) {
    if (name == QLatin1String("remember")) return Switch::Remember;
    if (name == QLatin1String("sign-in")) return Switch::SignIn;
    if (name == QLatin1String("reconnect")) return Switch::Reconnect;
    if (name == QLatin1String("strict-certificate")) return Switch::StrictCertificate;
    return std::nullopt;
}

bool ClientSettings::write(const QList<QPair<QString, QString>>& records) {
    if (file_.writeParamsInSettingFile(records)) {
        lastError_.clear();
        return true;
    }
    lastError_ = file_.lastError();
    if (lastError_.isEmpty()) lastError_ = file_.filePath();
    return false;
}

bool ClientSettings::setSwitch(Switch which, bool on, const std::optional<QString>& password) {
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
            put(keyOf(which), yesNo(on));
            break;
    }
    // The password that signing in or reconnecting by itself will use; never with "off", and
    // "strict-certificate" has nothing to do with it.
    if (password && !password->isEmpty() && on && which != Switch::StrictCertificate) {
        const auto coded = encode(*password);
        if (!coded) {
            lastError_ = QStringLiteral("%1: the password could not be coded").arg(filePath());
            return false;
        }
        put(kRememberKey, kYes);
        put(kPasswordKey, *coded);
    }
    return write(records);
}

std::optional<QString> ClientSettings::storedGateway() const {
    return readCoded(kGatewayKey);
}

std::optional<QString> ClientSettings::storedAccount() const {
    return readCoded(kAccountKey);
}

std::optional<QString> ClientSettings::storedPassword() const {
    if (!switchOn(Switch::Remember)) return std::nullopt;
    return readCoded(kPasswordKey);
}

bool ClientSettings::loggedOutOnPurpose() const {
    return file_.readParamInSettingFile(QString::fromLatin1(kLoggedOutKey)) == kYes;
}

StoredLogin ClientSettings::storedLogin() const {
    StoredLogin s;
    s.gateway = storedGateway().value_or(QString());
    s.account = storedAccount().value_or(QString());
    s.password = storedPassword();
    return s;
}

bool ClientSettings::change(const SettingFileController::Decide& decide) {
    if (file_.changeParamsInSettingFile(decide)) {
        lastError_.clear();
        return true;
    }
    lastError_ = file_.lastError();
    if (lastError_.isEmpty()) lastError_ = file_.filePath();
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
                                                    const QString& password,
                                                    bool unlessLoggedOut) {
    const auto codedGateway = encode(gateway);
    const auto codedAccount = encode(account);
    const auto codedPassword = encode(password);
    if (!codedGateway || !codedAccount || !codedPassword) {
        lastError_ = QStringLiteral("%1: the values could not be coded").arg(file_.filePath());
        return Store::Failed;
    }
    bool loggedOutMeanwhile = false;
    const bool written = change([&](const SettingFileController::Lookup& current) {
        const auto key = [](const char* k) { return QString::fromLatin1(k); };
        if (unlessLoggedOut && current(key(kLoggedOutKey)) == kYes) {
            loggedOutMeanwhile = true;
            return QList<QPair<QString, QString>>();
        }
        const bool remember = current(key(kRememberKey)) == kYes;
        return QList<QPair<QString, QString>>{
            {key(kGatewayKey), *codedGateway},
            {key(kAccountKey), *codedAccount},
            {key(kPasswordKey), remember ? *codedPassword : QString()},
            {key(kLoggedOutKey), kNo}};
    });
    if (!written) return Store::Failed;
    return loggedOutMeanwhile ? Store::LoggedOutMeanwhile : Store::Stored;
}

bool ClientSettings::storeMissing(const QString& gateway, const QString& account,
                                  const QString& password, bool* stored, bool* passwordStored) {
    if (stored) *stored = false;
    if (passwordStored) *passwordStored = false;
    const auto codedGateway = encode(gateway);
    const auto codedAccount = encode(account);
    const auto codedPassword = encode(password);
    if (!codedGateway || !codedAccount || !codedPassword) {
        lastError_ = QStringLiteral("%1: the values could not be coded").arg(file_.filePath());
        return false;
    }
    bool storedPassword = false;
    bool storedAnything = false;
    const bool written = change([&](const SettingFileController::Lookup& current) {
        const auto key = [](const char* k) { return QString::fromLatin1(k); };
        QList<QPair<QString, QString>> records;
        if (!decode(current(key(kGatewayKey)))) {
            records.append({key(kGatewayKey), *codedGateway});
            records.append({key(kLoggedOutKey), kNo});
        }
        const std::optional<QString> storedAccount = decode(current(key(kAccountKey)));
        if (!storedAccount) records.append({key(kAccountKey), *codedAccount});
        const bool sameAccount = storedAccount.value_or(account) == account;
        if (sameAccount && !password.isEmpty() && current(key(kRememberKey)) == kYes &&
            !decode(current(key(kPasswordKey)))) {
            records.append({key(kPasswordKey), *codedPassword});
            storedPassword = true;
        }
        storedAnything = !records.isEmpty();
        return records;
    });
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
