#include "SvUDIDTools.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QStringDecoder>
#include <QUuid>

#include "PrivateFiles.h"

namespace tavex {

Q_LOGGING_CATEGORY(lcUdid, "tavex.udid")

namespace {

using Attributes = SecureItemStore::Attributes;

const QByteArray kUuidTag = QByteArrayLiteral("UUID");

QString attr(const char* name) {
    return QString::fromLatin1(name);
}

// What identifies the item in reads: class, description, the tag and the access group.
Attributes readQuery() {
    return {{attr(SecureItemStore::kClass), SecureItemStore::kGenericPassword},
            {attr(SecureItemStore::kDescription), kUuidTag},
            {attr(SecureItemStore::kGeneric), kUuidTag},
            {attr(SecureItemStore::kAccessGroup), SvUDIDTools::kAccessGroup}};
}

// Updates and deletes find the item by class and tag alone.
Attributes tagQuery() {
    return {{attr(SecureItemStore::kClass), SecureItemStore::kGenericPassword},
            {attr(SecureItemStore::kGeneric), kUuidTag}};
}

// The store is a file anyone with the user's rights can edit: its bytes reach the log only as
// printable ASCII, the rest as \xNN, so they cannot drive the terminal the log is read on.
QByteArray printable(const QByteArray& bytes) {
    QByteArray text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            text += c;
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            text += "\\x";
            text += kHex[u >> 4];
            text += kHex[u & 0xf];
        }
    }
    return text;
}

}  // namespace

SvUDIDTools::SvUDIDTools() : store_(applicationDataFile(QLatin1String(kStoreFileName))) {}

SvUDIDTools::SvUDIDTools(QString storeFile) : store_(std::move(storeFile)) {}

QString SvUDIDTools::newIdentifier() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString SvUDIDTools::UDID() {
    if (std::optional<QString> stored = getUDIDFromKeyChain()) return *stored;
    // Two programs starting at once (the keep-alive and the window) must settle on one
    // identifier: the look-up and the store are made under one lock of their own (the store's
    // lock is taken inside each change). Without the lock this start still gets an identifier.
    std::unique_ptr<PrivateFileLock> creating;
    if (!store_.path().isEmpty() && ensurePrivateDirectory(QFileInfo(store_.path()).absolutePath()))
        creating = lockPrivateFile(store_.path() + QStringLiteral(".create"));
    if (creating) {
        if (std::optional<QString> stored = getUDIDFromKeyChain()) return *stored;
    }
    QString identifier = newIdentifier();
    // Even when it cannot be stored, this start still has an identifier to work with.
    settUDIDToKeyChain(identifier);
    return identifier;
}

std::optional<QString> SvUDIDTools::getUDIDFromKeyChain() const {
    SecureItemStore::Item item;
    const int status = store_.copyMatching(readQuery(), true, &item);
    if (status == SecureItemStore::kItemNotFound) {
        qCInfo(lcUdid, "KeyChain Item: %s not found!!!", kUuidTag.constData());
        return std::nullopt;
    }
    if (status != SecureItemStore::kSuccess) {
        qCWarning(lcUdid, "KeyChain Item query Error!!! Error code:%ld", static_cast<long>(status));
        return std::nullopt;
    }
    qCInfo(lcUdid, "KeyChain Item: %s", printable(item.data).constData());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString identifier = decoder.decode(item.data);
    // An empty or garbled identifier would be handed on as the device's identity: none is better.
    if (decoder.hasError() || identifier.isEmpty()) return std::nullopt;
    return identifier;
}

bool SvUDIDTools::settUDIDToKeyChain(const QString& udid) {
    // An existing item is updated even when its identifier is unusable (empty): adding would
    // only meet the duplicate.
    if (store_.copyMatching(readQuery(), true, nullptr) == SecureItemStore::kSuccess)
        return updateUDIDInKeyChain(udid);
    SecureItemStore::Item item;
    item.attributes = {{attr(SecureItemStore::kClass), SecureItemStore::kGenericPassword},
                       {attr(SecureItemStore::kDescription), kUuidTag},
                       {attr(SecureItemStore::kGeneric), kUuidTag},
                       {attr(SecureItemStore::kAccount), QByteArray()},
                       {attr(SecureItemStore::kLabel), QByteArray()},
                       {attr(SecureItemStore::kAccessGroup), kAccessGroup}};
    item.data = udid.toUtf8();
    const int status = store_.add(item);
    if (status != SecureItemStore::kSuccess) {
        qCWarning(lcUdid, "Add KeyChain Item Error!!! Error Code:%ld", static_cast<long>(status));
        return false;
    }
    qCInfo(lcUdid, "Add KeyChain Item Success!!!");
    return true;
}

bool SvUDIDTools::updateUDIDInKeyChain(const QString& udid) {
    SecureItemStore::Item found;
    if (store_.copyMatching(tagQuery(), true, &found) != SecureItemStore::kSuccess) return false;
    Attributes search = found.attributes;
    search.insert(attr(SecureItemStore::kClass), SecureItemStore::kGenericPassword);
    const Attributes changes = {{attr(SecureItemStore::kDescription), kUuidTag},
                                {attr(SecureItemStore::kGeneric), kUuidTag}};
    const int status = store_.update(search, changes, udid.toUtf8());
    if (status != SecureItemStore::kSuccess) {
        qCWarning(lcUdid, "Update KeyChain Item Error!!! Error Code:%ld",
                  static_cast<long>(status));
        return false;
    }
    qCInfo(lcUdid, "Update KeyChain Item Success!!!");
    return true;
}

bool SvUDIDTools::removeUDIDFromKeyChain() {
    const int status = store_.remove(tagQuery());
    if (status != SecureItemStore::kSuccess) {
        qCWarning(lcUdid, "delete UUID from KeyChain Error!!! Error code:%ld",
                  static_cast<long>(status));
        return false;
    }
    qCInfo(lcUdid, "delete success!!!");
    return true;
}

}  // namespace tavex
