/*
 * Keeps items (a map of attribute names to byte values, plus data bytes) in one JSON file whose
 * values are all Base64 strings. load parses that file strictly and rejects it whole on any
 * malformed part; save serializes every item and writes the file back through writePrivateFile.
 * add, update and remove go through lockAndLoad, which takes the file lock, clears stale
 * temporaries, and loads the items. The caller then holds that lock in a local pointer until its
 * save returns. copyMatching reads without the lock, and only a file that still fails to decode
 * under the lock is set aside.
 */
#include "SecureItemStore.h"

#include <json/json.h>
#include <sys/stat.h>

#include <sstream>
#include <utility>

#include "DataFolder.h"
#include "Log.h"
#include "PrivateFiles.h"
#include "Text.h"

namespace tavex {

namespace {

constexpr const char* kLog = "tavex.store";
// The file's shape is {"items":[{"attributes":{"class":"<base64>",...},"data":"<base64>"}]}.
constexpr const char* kItemsKey = "items";
constexpr const char* kAttributesKey = "attributes";
constexpr const char* kDataKey = "data";

// A non-string value counts as undecodable, as does a string that fromBase64 rejects with an empty
// result.
std::optional<std::string> decodeValue(const Json::Value& value) {
    if (!value.isString()) return std::nullopt;
    return fromBase64(value.asString());
}

bool sameValue(const std::string& a, const std::string& b, bool caseInsensitive) {
    if (!caseInsensitive) return a == b;
    return equalsIgnoringAsciiCase(a, b);
}

// Only the query's pairs are checked, so extra item attributes are ignored and an empty query
// matches the first item; for example, {class:genp} matches {class:genp, account:x}.
bool matches(const SecureItemStore::Item& item, const SecureItemStore::Attributes& query,
             bool caseInsensitive) {
    for (const auto& [key, value] : query) {
        const auto found = item.attributes.find(key);
        if (found == item.attributes.end() || !sameValue(found->second, value, caseInsensitive))
            return false;
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    // Any entry that stat can reach counts, so this only tells whether there is anything to lock
    // and load.
    return ::stat(path.c_str(), &st) == 0;
}

// The attributes that make an item unique, as for the platform's generic passwords.
bool samePrimaryKey(const SecureItemStore::Attributes& a, const SecureItemStore::Attributes& b) {
    for (const char* name : {SecureItemStore::kClass, SecureItemStore::kAccount,
                             SecureItemStore::kService, SecureItemStore::kAccessGroup}) {
        const auto x = a.find(name);
        const auto y = b.find(name);
        const std::string none;
        // A missing attribute compares as the empty string, so {class:genp} and {class:genp,
        // account:""} share a primary key and the second add of them gives kDuplicateItem.
        if ((x == a.end() ? none : x->second) != (y == b.end() ? none : y->second)) return false;
    }
    return true;
}

}  // namespace

SecureItemStore::SecureItemStore(std::string path) : path_(std::move(path)) {}

void SecureItemStore::setAsideIfStillUndecodable() const {
    // Under the lock, and only if a writer has not replaced the store with a good one since.
    const std::unique_ptr<PrivateFileLock> lock = lockPrivateFile(path_);
    std::vector<Item> items;
    // If the lock cannot be taken, nothing is set aside; the loaded items are discarded, since
    // only the status matters here.
    if (lock && load(items) == kDecodeError) setAsideUnreadableFile(path_);
}

int SecureItemStore::load(std::vector<Item>& items) const {
    items.clear();
    PrivateFileRead outcome = PrivateFileRead::Missing;
    const std::optional<std::string> bytes = readPrivateFile(path_, &outcome);
    // A missing file is an empty store, so the first add starts from no items.
    if (outcome == PrivateFileRead::Missing) return kSuccess;
    // Over the size limit it cannot be the store's JSON either.
    if (outcome == PrivateFileRead::TooLarge) return kDecodeError;
    if (!bytes) return kIOError;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // Trailing text, duplicate keys and nesting deeper than 64 all fail the parse, so the file
    // either decodes whole or gives kDecodeError.
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["stackLimit"] = 64;
    Json::Value document;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!isValidUtf8(*bytes) ||
        !reader->parse(bytes->data(), bytes->data() + bytes->size(), &document, &errors) ||
        !document.isObject())
        return kDecodeError;
    const Json::Value& list = document[kItemsKey];
    if (!list.isArray()) return kDecodeError;
    // One bad entry fails the whole load, though earlier entries may already be in `items`;
    // lockAndLoad clears them before going on.
    for (const Json::Value& entry : list) {
        if (!entry.isObject()) return kDecodeError;
        const Json::Value& attributes = entry[kAttributesKey];
        const std::optional<std::string> data = decodeValue(entry[kDataKey]);
        if (!attributes.isObject() || !data) return kDecodeError;
        Item item;
        item.data = *data;
        for (const std::string& name : attributes.getMemberNames()) {
            const std::optional<std::string> value = decodeValue(attributes[name]);
            if (!value) return kDecodeError;
            item.attributes.emplace(name, *value);
        }
        items.push_back(std::move(item));
    }
    return kSuccess;
}

int SecureItemStore::save(const std::vector<Item>& items) const {
    Json::Value list(Json::arrayValue);
    for (const Item& item : items) {
        Json::Value attributes(Json::objectValue);
        // The map yields attributes sorted by name, so the same items always produce the same
        // attribute order.
        for (const auto& [name, value] : item.attributes) attributes[name] = toBase64(value);
        Json::Value object(Json::objectValue);
        object[kAttributesKey] = attributes;
        object[kDataKey] = toBase64(item.data);
        list.append(object);
    }
    Json::Value root(Json::objectValue);
    root[kItemsKey] = list;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "    ";
    std::string error;
    if (writePrivateFile(path_, Json::writeString(writer, root) + "\n", &error)) return kSuccess;
    logWarning(kLog, error);
    return kIOError;
}

int SecureItemStore::lockAndLoad(std::vector<Item>& items,
                                 std::unique_ptr<PrivateFileLock>& lock) const {
    std::string error;
    // The lock goes out through `lock` so the caller keeps it across its save; releasing it sooner
    // would let another process write between this read and that write.
    if (!ensurePrivateDirectory(parentFolder(path_), &error) ||
        !(lock = lockPrivateFile(path_, &error))) {
        logWarning(kLog, error);
        return kIOError;
    }
    removeStaleTemporaryFiles(path_);  // what a write killed half-way left beside the store
    const int status = load(items);
    // kSuccess and kIOError pass straight through; only a decode error is recovered from.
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
        // This read took no lock, so the file is decoded again under the lock before it is set
        // aside.
        if (status == kDecodeError) setAsideIfStillUndecodable();
        return status;
    }
    for (const Item& item : items) {
        if (!matches(item, query, caseInsensitive)) continue;
        // A null result only tests whether any item matches; the first match in file order wins.
        if (result) *result = item;
        return kSuccess;
    }
    return kItemNotFound;
}

int SecureItemStore::add(const Item& item) const {
    // An item with no attributes is refused before any folder or lock is made.
    if (item.attributes.empty()) return kParamError;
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
                            const std::optional<std::string>& data) const {
    if (query.empty()) return kParamError;
    if (!exists(path_)) return kItemNotFound;  // no folder or lock made for nothing
    std::vector<Item> items;
    std::unique_ptr<PrivateFileLock> lock;
    if (const int status = lockAndLoad(items, lock); status != kSuccess) return status;
    bool found = false;
    for (Item& item : items) {
        // Unlike copyMatching, update compares case-sensitively and changes every matching item,
        // not just the first.
        if (!matches(item, query, false)) continue;
        found = true;
        // Names in `changes` that the item lacks are added; others are overwritten.
        for (const auto& [name, value] : changes) item.attributes[name] = value;
        if (data) item.data = *data;
    }
    if (!found) return kItemNotFound;
    return save(items);
}

int SecureItemStore::remove(const Attributes& query) const {
    if (query.empty()) return kParamError;
    if (!exists(path_)) return kItemNotFound;  // no folder or lock made for nothing
    std::vector<Item> items;
    std::unique_ptr<PrivateFileLock> lock;
    if (const int status = lockAndLoad(items, lock); status != kSuccess) return status;
    const auto before = items.size();
    std::erase_if(items, [&](const Item& item) { return matches(item, query, false); });
    // If no item was erased, the file is left unwritten.
    if (items.size() == before) return kItemNotFound;
    return save(items);
}

}  // namespace tavex
