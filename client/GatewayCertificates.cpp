#include "GatewayCertificates.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>

#include "ClientSettings.h"
#include "PrivateFiles.h"

namespace tavex {

namespace {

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
           tr("The login was refused because strict-certificate is on; nothing was sent. If the "
              "gateway's certificate was renewed on purpose, accept the new one with 'tavex "
              "forget-certificate --gateway %1' and log in again.")
               .arg(gateway);
}

GatewayCertificates::Load GatewayCertificates::load(QMap<QString, QString>& entries,
                                                    QString* error) const {
    entries.clear();
    PrivateFileRead outcome = PrivateFileRead::Missing;
    const std::optional<QByteArray> bytes = readPrivateFile(path_, &outcome, error);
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
    const QJsonValue gateways = document.object().value(kGatewaysKey);
    if (!gateways.isObject()) return Load::Unreadable;
    const QJsonObject list = gateways.toObject();
    for (auto it = list.begin(); it != list.end(); ++it) {
        const QString sha256 = it.value().toString();
        // A half-edited file must not pin a gateway to a value no certificate can have.
        if (it.key().isEmpty() || !isFingerprint(sha256)) {
            entries.clear();
            return Load::Unreadable;
        }
        entries.insert(it.key(), sha256);
    }
    return Load::Read;
}

void GatewayCertificates::setAsideIfStillUnreadable() const {
    // Under the lock, and only if no writer has put a good file in its place since.
    const std::unique_ptr<PrivateFileLock> lock = lockPrivateFile(path_);
    QMap<QString, QString> entries;
    if (lock && load(entries, nullptr) == Load::Unreadable) setAsideUnreadableFile(path_);
}

QMap<QString, QString> GatewayCertificates::fingerprints() const {
    // No lock: writers replace the file by an atomic rename, so a read sees one whole version.
    QMap<QString, QString> entries;
    if (load(entries, nullptr) == Load::Unreadable) setAsideIfStillUnreadable();
    return entries;
}

std::optional<QString> GatewayCertificates::fingerprint(const QString& gateway) const {
    const QMap<QString, QString> entries = fingerprints();
    const auto it = entries.constFind(gateway);
    if (it == entries.cend()) return std::nullopt;
    return *it;
}

std::optional<QMap<QString, QString>> GatewayCertificates::strictPins() const {
    if (!strict()) return std::nullopt;
    return fingerprints();
}

bool GatewayCertificates::modify(const std::function<bool(QMap<QString, QString>&)>& change) {
    lastError_.clear();
    if (path_.isEmpty()) {
        lastError_ = tr("There is no data folder to keep the gateways' certificates in.");
        return false;
    }
    if (!ensurePrivateDirectory(QFileInfo(path_).absolutePath(), &lastError_)) return false;
    const std::unique_ptr<PrivateFileLock> lock = lockPrivateFile(path_, &lastError_);
    if (!lock) return false;
    // A write killed half-way left its temporary copy beside the file.
    removeStaleTemporaryFiles(path_);
    QMap<QString, QString> entries;
    QString error;
    switch (load(entries, &error)) {
        case Load::Failed:
            // Writing now would drop every other gateway of a file that may be fine.
            lastError_ = error;
            return false;
        case Load::Unreadable:
            if (!setAsideUnreadableFile(path_)) {
                lastError_ = tr("%1: it cannot be read, and it could not be set aside").arg(path_);
                return false;
            }
            entries.clear();
            break;
        case Load::Read:
        case Load::Missing:
            break;
    }
    if (!change(entries)) return true;
    QJsonObject list;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) list.insert(it.key(), *it);
    const QJsonObject root{{kGatewaysKey, list}};
    return writePrivateFile(path_, QJsonDocument(root).toJson(), &lastError_);
}

bool GatewayCertificates::remember(const QString& gateway, const QString& sha256, Seen& seen) {
    seen = Seen{};
    if (!isFingerprint(sha256) || gateway.isEmpty()) {
        lastError_ = tr("%1: no certificate fingerprint to remember for the gateway \"%2\"")
                         .arg(path_, gateway);
        return false;
    }
    bool compared = false;
    const bool written = modify([&](QMap<QString, QString>& entries) {
        compared = true;
        const auto it = entries.constFind(gateway);
        seen.first = it == entries.cend();
        if (!seen.first && *it == sha256) return false;  // nothing to write
        if (!seen.first) {
            seen.changed = true;
            seen.previous = *it;
        }
        entries.insert(gateway, sha256);
        return true;
    });
    if (!compared) {
        // The file could not be locked or read: compare with what a plain read gives, so that
        // a change is still told.
        const std::optional<QString> known = fingerprint(gateway);
        seen.first = !known;
        seen.changed = known && *known != sha256;
        if (seen.changed) seen.previous = *known;
    }
    return written;
}

bool GatewayCertificates::forget(const QString& gateway, bool* found) {
    bool had = false;
    const bool ok = modify([&](QMap<QString, QString>& entries) {
        had = entries.remove(gateway) > 0;
        return had;
    });
    if (found) *found = had;
    return ok;
}

}  // namespace tavex
