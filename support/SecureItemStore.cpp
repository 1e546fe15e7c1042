#include "SecureItemStore.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <utility>

#include "PrivateFiles.h"

namespace tavex {

Q_LOGGING_CATEGORY(lcItemStore, "tavex.store")

namespace {

const QString kItemsKey = QStringLiteral("items");
const QString kAttributesKey = QStringLiteral("attributes");
const QString kDataKey = QStringLiteral("data");

std::optional<QByteArray> decodeValue(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return std::move(result.decoded);
}

bool sameValue(const QByteArray& a, const QByteArray& b, bool caseInsensitive) {
    if (!caseInsensitive) return a == b;
    return QString::fromUtf8(a).compare(QString::fromUtf8(b), Qt::CaseInsensitive) == 0;
}

bool matches(const SecureItemStore::Item& item, const SecureItemStore::Attributes& query,
             bool caseInsensitive) {
    for (auto it = query.cbegin(); it != query.cend(); ++it) {
        auto found = item.attributes.constFind(it.key());
        if (found == item.attributes.cend() || !sameValue(*found, *it, caseInsensitive))
            return false;
    }
    return true;
}

// The attributes that make an item unique, as for the platform's generic passwords.
bool samePrimaryKey(const SecureItemStore::Attributes& a, const SecureItemStore::Attributes& b) {
    for (const char* name : {SecureItemStore::kClass, SecureItemStore::kAccount,
                             SecureItemStore::kService, SecureItemStore::kAccessGroup}) {
        const QString key = QString::fromLatin1(name);
        if (a.value(key) != b.value(key)) return false;
    }
    return true;
}

}  // namespace

SecureItemStore::SecureItemStore(QString path) : path_(std::move(path)) {}

void SecureItemStore::setAsideIfStillUndecodable() const {
    // Under the lock, and only if a writer has not replaced the store with a good one since.
    const std::unique_ptr<PrivateFileLock> lock = lockPrivateFile(path_);
    std::vector<Item> items;
    if (lock && load(items) == kDecodeError) setAsideUnreadableFile(path_);
}

int SecureItemStore::load(std::vector<Item>& items) const {
    items.clear();
    PrivateFileRead outcome = PrivateFileRead::Missing;
    const std::optional<QByteArray> bytes = readPrivateFile(path_, &outcome);
    if (outcome == PrivateFileRead::Missing) return kSuccess;
    // Over the size limit it cannot be the store's JSON either.
    if (outcome == PrivateFileRead::TooLarge) return kDecodeError;
    if (!bytes) return kIOError;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return kDecodeError;
    const QJsonValue list = document.object().value(kItemsKey);
    if (!list.isArray()) return kDecodeError;
    const QJsonArray entries = list.toArray();
    for (const QJsonValue entry : entries) {
        if (!entry.isObject()) return kDecodeError;
        const QJsonObject object = entry.toObject();
        const QJsonValue attributes = object.value(kAttributesKey);
        const std::optional<QByteArray> data = decodeValue(object.value(kDataKey));
        if (!attributes.isObject() || !data) return kDecodeError;
        Item item;
        item.data = *data;
        const QJsonObject attributeObject = attributes.toObject();
        for (auto it = attributeObject.begin(); it != attributeObject.end(); ++it) {
            const std::optional<QByteArray> value = decodeValue(it.value());
            if (!value) return kDecodeError;
            item.attributes.insert(it.key(), *value);
        }
        items.push_back(std::move(item));
    }
    return kSuccess;
}

int SecureItemStore::save(const std::vector<Item>& items) const {
    QJsonArray list;
    for (const Item& item : items) {
        QJsonObject attributes;
        for (auto it = item.attributes.cbegin(); it != item.attributes.cend(); ++it)
            attributes.insert(it.key(), QString::fromLatin1(it.value().toBase64()));
        QJsonObject object;
        object.insert(kAttributesKey, attributes);
        object.insert(kDataKey, QString::fromLatin1(item.data.toBase64()));
        list.append(object);
    }
    QJsonObject root;
    root.insert(kItemsKey, list);
    QString error;
    if (writePrivateFile(path_, QJsonDocument(root).toJson(), &error)) return kSuccess;
    qCWarning(lcItemStore, "%s", qUtf8Printable(error));
    return kIOError;
}

int SecureItemStore::lockAndLoad(std::vector<Item>& items, std::unique_ptr<PrivateFileLock>& lock) const {
    QString error;
    if (!ensurePrivateDirectory(QFileInfo(path_).absolutePath(), &error) ||
        !(lock = lockPrivateFile(path_, &error))) {
        qCWarning(lcItemStore, "%s", qUtf8Printable(error));
        return kIOError;
    }
    removeStaleTemporaryFiles(path_);  // what a write killed half-way left beside the store
    const int status = load(items);
    if (status != kDecodeError) return status;
    // It can hold nothing usable, but it is kept for the user rather than overwritten.
    if (!setAsideUnreadableFile(path_)) return kIOError;
    items.clear();
    return kSuccess;
}

int SecureItemStore::copyMatching(const Attributes& query, bool caseInsensitive,
                                  Item* result) const {
    std::vector<Item> items;
    if (const int status = load(items); status != kSuccess) {
        if (status == kDecodeError) setAsideIfStillUndecodable();
        return status;
    }
    for (const Item& item : items) {
        if (!matches(item, query, caseInsensitive)) continue;
        if (result) *result = item;
        return kSuccess;
    }
    return kItemNotFound;
}

int SecureItemStore::add(const Item& item) const {
    if (item.attributes.isEmpty()) return kParamError;
    std::vector<Item> items;
    std::unique_ptr<PrivateFileLock> lock;
    // A store that cannot be read (e.g. made unreadable on purpose) is not overwritten.
    if (const int status = lockAndLoad(items, lock); status != kSuccess) return status;
    for (const Item& existing : items) {
        if (samePrimaryKey(existing.attributes, item.attributes)) return kDuplicateItem;
    }
    items.push_back(item);
    return save(items);
}

int SecureItemStore::update(const Attributes& query, const Attributes& changes,
                            const std::optional<QByteArray>& data) const {
    if (query.isEmpty()) return kParamError;
    if (!QFileInfo::exists(path_)) return kItemNotFound;  // no folder or lock made for nothing
    std::vector<Item> items;
    std::unique_ptr<PrivateFileLock> lock;
    if (const int status = lockAndLoad(items, lock); status != kSuccess) return status;
    bool found = false;
    for (Item& item : items) {
        if (!matches(item, query, false)) continue;
        found = true;
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            item.attributes.insert(it.key(), it.value());
        if (data) item.data = *data;
    }
    if (!found) return kItemNotFound;
    return save(items);
}

int SecureItemStore::remove(const Attributes& query) const {
    if (query.isEmpty()) return kParamError;
    if (!QFileInfo::exists(path_)) return kItemNotFound;  // no folder or lock made for nothing
    std::vector<Item> items;
    std::unique_ptr<PrivateFileLock> lock;
    if (const int status = lockAndLoad(items, lock); status != kSuccess) return status;
    const auto before = items.size();
    std::erase_if(items, [&](const Item& item) { return matches(item, query, false); });
    if (items.size() == before) return kItemNotFound;
    return save(items);
}

}  // namespace tavex
