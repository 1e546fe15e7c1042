#include "GatewayCertificates.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>

#include "ClientSettings.h"
#include "PrivateFiles.h"
#include "QtText.h"

namespace tavex {

namespace {

// Entries per TLS endpoint; "gateways" holds what an older version kept per plain address. It is
// always written, so that such a version still reads the file (it wants that object).
const QString kEndpointsKey = QStringLiteral("endpoints");
const QString kGatewaysKey = QStringLiteral("gateways");

QString tr(const char* text) {
    return QCoreApplication::translate("GatewayCertificates", text);
}

}  // namespace

GatewayCertificates::GatewayCertificates(const ClientSettings& settings) : settings_(settings) {
    const QString settingsFile = settings_.filePath();
    if (!settingsFile.isEmpty())
        path_ =
            QFileInfo(settingsFile).absolutePath() + QLatin1Char('/') + QLatin1String(kFileName);
}

bool GatewayCertificates::strict() const {
    return settings_.switchOn(ClientSettings::Switch::StrictCertificate);
}

QString GatewayCertificates::endpoint(const QString& host, unsigned tlsPort) {
    return host + QLatin1Char(':') + QString::number(tlsPort);
}

QString GatewayCertificates::hostOf(const QString& address) {
    return address.section(QLatin1Char(':'), 0, 0);
}

QStringList GatewayCertificates::Pins::forEndpoint(const QString& at) const {
    if (const auto exact = endpoints.constFind(at); exact != endpoints.cend()) return {*exact};
    const QString host = hostOf(at);
    QStringList out;
    for (const QMap<QString, QString>* entries : {&endpoints, &older})
        for (auto it = entries->cbegin(); it != entries->cend(); ++it)
            if (hostOf(it.key()) == host && !out.contains(*it)) out << *it;
    return out;
}

bool GatewayCertificates::accepts(const Pins& pins, const QString& at, const QString& sha256) {
    const QStringList known = pins.forEndpoint(at);
    return known.isEmpty() || known.contains(sha256);
}

bool GatewayCertificates::isFingerprint(const QString& text) {
    if (text.size() != 64) return false;
    for (QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    return true;
}

QString GatewayCertificates::display(const QString& sha256) {
    if (!isFingerprint(sha256)) return sha256;
    QString out;
    out.reserve(95);
    for (qsizetype i = 0; i < sha256.size(); i += 2) {
        if (i) out += QLatin1Char(':');
        out += sha256.mid(i, 2).toUpper();
    }
    return out;
}

QString GatewayCertificates::changedWarning(const QString& gateway, const QString& previous,
                                            const QString& now) {
    return tr("The certificate of the gateway %1 changed: was %2, now %3.")
        .arg(gateway, display(previous), display(now));
}

QString GatewayCertificates::refusalMessage(const QString& gateway, const QString& previous,
                                            const QString& now) {
    return changedWarning(gateway, previous, now) + QLatin1Char(' ') +
           tr("The login was refused before the account and password were sent: this may be "
              "someone else answering in the gateway's place. If the gateway's certificate was "
              "renewed on purpose (ask its operator for the new fingerprint), accept the new one "
              "with 'tavex forget-certificate --gateway %1' and log in again.")
               .arg(hostOf(gateway));
}

GatewayCertificates::Load GatewayCertificates::load(Pins& pins, QString* error) const {
    pins = Pins{};
    PrivateFileRead outcome = PrivateFileRead::Missing;
    std::string why;
    const std::optional<std::string> read = readPrivateFile(ss(path_), &outcome, &why);
    if (error) *error = qs(why);
    const std::optional<QByteArray> bytes =
        read ? std::optional<QByteArray>(QByteArray::fromStdString(*read)) : std::nullopt;
    switch (outcome) {
        case PrivateFileRead::Missing:
            return Load::Missing;
        case PrivateFileRead::TooLarge:
            return Load::Unreadable;
        case PrivateFileRead::Failed:
            return Load::Failed;
        case PrivateFileRead::Read:
            break;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return Load::Unreadable;
    const QJsonObject root = document.object();
    // An older version's file has the plain-address entries alone.
    const QJsonValue endpoints = root.value(kEndpointsKey);
    const QJsonValue gateways = root.value(kGatewaysKey);
    if (!gateways.isObject() || !(endpoints.isUndefined() || endpoints.isObject()))
        return Load::Unreadable;
    auto take = [](const QJsonObject& list, QMap<QString, QString>& into) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            const QString sha256 = it.value().toString();
            // A half-edited file must not pin a gateway to a value no certificate can have.
            if (it.key().isEmpty() || !isFingerprint(sha256)) return false;
            into.insert(it.key(), sha256);
        }
        return true;
    };
    if (!take(endpoints.toObject(), pins.endpoints) || !take(gateways.toObject(), pins.older)) {
        pins = Pins{};
        return Load::Unreadable;
    }
    return Load::Read;
}

void GatewayCertificates::setAsideIfStillUnreadable() const {
    // Under the lock, and only if no writer has put a good file in its place since.
    const std::unique_ptr<PrivateFileLock> lock = lockPrivateFile(ss(path_));
    Pins pins;
    if (lock && load(pins, nullptr) == Load::Unreadable) setAsideUnreadableFile(ss(path_));
}

GatewayCertificates::Pins GatewayCertificates::pins() const {
    // No lock: writers replace the file by an atomic rename, so a read sees one whole version.
    Pins pins;
    if (load(pins, nullptr) == Load::Unreadable) setAsideIfStillUnreadable();
    return pins;
}

std::optional<QString> GatewayCertificates::fingerprint(const QString& at) const {
    const QStringList known = pins().forEndpoint(at);
    if (known.isEmpty()) return std::nullopt;
    return known.first();
}

std::optional<GatewayCertificates::Pins> GatewayCertificates::strictPins() const {
    if (!strict()) return std::nullopt;
    return pins();
}

bool GatewayCertificates::modify(const std::function<bool(Pins&)>& change) {
    lastError_.clear();
    if (path_.isEmpty()) {
        lastError_ = tr("There is no data folder to keep the gateways' certificates in.");
        return false;
    }
    std::string why;
    const auto failed = [&] {
        lastError_ = qs(why);
        return false;
    };
    if (!ensurePrivateDirectory(ss(QFileInfo(path_).absolutePath()), &why)) return failed();
    const std::unique_ptr<PrivateFileLock> lock = lockPrivateFile(ss(path_), &why);
    if (!lock) return failed();
    // A write killed half-way left its temporary copy beside the file.
    removeStaleTemporaryFiles(ss(path_));
    Pins pins;
    QString error;
    switch (load(pins, &error)) {
        case Load::Failed:
            // Writing now would drop every other gateway of a file that may be fine.
            lastError_ = error;
            return false;
        case Load::Unreadable:
            if (!setAsideUnreadableFile(ss(path_))) {
                lastError_ = tr("%1: it cannot be read, and it could not be set aside").arg(path_);
                return false;
            }
            pins = Pins{};
            break;
        case Load::Read:
        case Load::Missing:
            break;
    }
    if (!change(pins)) return true;
    auto toJson = [](const QMap<QString, QString>& entries) {
        QJsonObject list;
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) list.insert(it.key(), *it);
        return list;
    };
    const QJsonObject root{{kEndpointsKey, toJson(pins.endpoints)},
                           {kGatewaysKey, toJson(pins.older)}};
    if (!writePrivateFile(ss(path_), QJsonDocument(root).toJson().toStdString(), &why))
        return failed();
    return true;
}

bool GatewayCertificates::remember(const QString& at, const QString& sha256, Seen& seen) {
    seen = Seen{};
    if (!isFingerprint(sha256) || at.isEmpty()) {
        lastError_ =
            tr("%1: no certificate fingerprint to remember for the gateway \"%2\"").arg(path_, at);
        return false;
    }
    auto compare = [&](const Pins& pins) {
        const QStringList known = pins.forEndpoint(at);
        seen.first = known.isEmpty();
        seen.changed = !seen.first && !known.contains(sha256);
        if (seen.changed) seen.previous = known.first();
    };
    // The common case, a login at a gateway whose certificate is known: nothing changes, so
    // neither the lock nor a write (with its flush to the disk) is needed.
    {
        const Pins now = pins();
        const QString host = hostOf(at);
        bool olderForHost = false;
        for (auto it = now.older.cbegin(); it != now.older.cend(); ++it)
            olderForHost = olderForHost || hostOf(it.key()) == host;
        if (!olderForHost && now.endpoints.value(at) == sha256) {
            compare(now);
            lastError_.clear();
            return true;
        }
    }
    bool compared = false;
    const bool written = modify([&](Pins& pins) {
        compared = true;
        compare(pins);
        // What an older version kept for this host under its plain address gives way to the
        // endpoint's entry.
        const QString host = hostOf(at);
        const qsizetype dropped =
            pins.older.removeIf([&](const auto& entry) { return hostOf(entry.key()) == host; });
        if (dropped == 0 && pins.endpoints.value(at) == sha256) return false;  // nothing to write
        pins.endpoints.insert(at, sha256);
        return true;
    });
    // The file could not be locked or read: compare with what a plain read gives, so that a
    // change is still told.
    if (!compared) compare(pins());
    return written;
}

bool GatewayCertificates::forget(const QString& gateway, bool* found) {
    const QString host = hostOf(gateway);
    bool had = false;
    const bool ok = modify([&](Pins& pins) {
        auto ofHost = [&](const auto& entry) { return hostOf(entry.key()) == host; };
        had = pins.endpoints.removeIf(ofHost) + pins.older.removeIf(ofHost) > 0;
        return had;
    });
    if (found) *found = had;
    return ok;
}

}  // namespace tavex
