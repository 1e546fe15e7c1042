#include "SvUDIDTools.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "DataFolder.h"
#include "Log.h"
#include "PrivateFiles.h"
#include "Text.h"

namespace tavex {

namespace {

constexpr const char* kLog = "tavex.udid";

using Attributes = SecureItemStore::Attributes;

const std::string kUuidTag = "UUID";

std::string attr(const char* name) {
    return name;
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

// Random bytes from the kernel; false only where it has none to give.
bool randomBytes(unsigned char* out, size_t size) {
    while (size > 0) {
        const ssize_t n = ::getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

SvUDIDTools::SvUDIDTools() : store_(applicationDataFile(kStoreFileName)) {}

SvUDIDTools::SvUDIDTools(std::string storeFile) : store_(std::move(storeFile)) {}

std::string SvUDIDTools::newIdentifier() {
    // A version 4 (random) UUID, RFC 4122.
    std::array<unsigned char, 16> b{};
    if (!randomBytes(b.data(), b.size())) {
        // No kernel randomness at all (a seccomp filter): an identifier that only has to be
        // unlikely to repeat, from the clock and the process.
        const auto t = static_cast<unsigned long long>(::time(nullptr));
        const auto p = static_cast<unsigned long long>(::getpid());
        for (size_t i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(t >> (8 * i));
        for (size_t i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(p >> (8 * i));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[37] = {};
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::string SvUDIDTools::UDID() {
    if (std::optional<std::string> stored = getUDIDFromKeyChain()) return *stored;
    // Two programs starting at once (the keep-alive and the window) must settle on one
    // identifier: the look-up and the store are made under one lock of their own (the store's
    // lock is taken inside each change). Without the lock this start still gets an identifier.
    std::unique_ptr<PrivateFileLock> creating;
    if (!store_.path().empty() && ensurePrivateDirectory(parentFolder(store_.path())))
        creating = lockPrivateFile(store_.path() + ".create");
    if (creating) {
        if (std::optional<std::string> stored = getUDIDFromKeyChain()) return *stored;
    }
    std::string identifier = newIdentifier();
    // Even when it cannot be stored, this start still has an identifier to work with.
    settUDIDToKeyChain(identifier);
    return identifier;
}

std::optional<std::string> SvUDIDTools::getUDIDFromKeyChain() const {
    SecureItemStore::Item item;
    const int status = store_.copyMatching(readQuery(), true, &item);
    if (status == SecureItemStore::kItemNotFound) {
        logInfo(kLog, "KeyChain Item: " + kUuidTag + " not found!!!");
        return std::nullopt;
    }
    if (status != SecureItemStore::kSuccess) {
        logWarning(kLog, "KeyChain Item query Error!!! Error code:" + std::to_string(status));
        return std::nullopt;
    }
    // The store is a file anyone with the user's rights can edit: its bytes reach the log only
    // as printable ASCII, so they cannot drive the terminal the log is read on.
    logInfo(kLog, "KeyChain Item: " + printableAscii(item.data));
    // An empty or garbled identifier would be handed on as the device's identity: none is better.
    if (!isValidUtf8(item.data) || item.data.empty()) return std::nullopt;
    return item.data;
}

bool SvUDIDTools::settUDIDToKeyChain(const std::string& udid) {
    // An existing item is updated even when its identifier is unusable (empty): adding would
    // only meet the duplicate.
    if (store_.copyMatching(readQuery(), true, nullptr) == SecureItemStore::kSuccess)
        return updateUDIDInKeyChain(udid);
    SecureItemStore::Item item;
    item.attributes = {{attr(SecureItemStore::kClass), SecureItemStore::kGenericPassword},
                       {attr(SecureItemStore::kDescription), kUuidTag},
                       {attr(SecureItemStore::kGeneric), kUuidTag},
                       {attr(SecureItemStore::kAccount), std::string()},
                       {attr(SecureItemStore::kLabel), std::string()},
                       {attr(SecureItemStore::kAccessGroup), kAccessGroup}};
    item.data = udid;
    const int status = store_.add(item);
    if (status != SecureItemStore::kSuccess) {
        logWarning(kLog, "Add KeyChain Item Error!!! Error Code:" + std::to_string(status));
        return false;
    }
    logInfo(kLog, "Add KeyChain Item Success!!!");
    return true;
}

bool SvUDIDTools::updateUDIDInKeyChain(const std::string& udid) {
    SecureItemStore::Item found;
    if (store_.copyMatching(tagQuery(), true, &found) != SecureItemStore::kSuccess) return false;
    Attributes search = found.attributes;
    search[attr(SecureItemStore::kClass)] = SecureItemStore::kGenericPassword;
    const Attributes changes = {{attr(SecureItemStore::kDescription), kUuidTag},
                                {attr(SecureItemStore::kGeneric), kUuidTag}};
    const int status = store_.update(search, changes, udid);
    if (status != SecureItemStore::kSuccess) {
        logWarning(kLog, "Update KeyChain Item Error!!! Error Code:" + std::to_string(status));
        return false;
    }
    logInfo(kLog, "Update KeyChain Item Success!!!");
    return true;
}

bool SvUDIDTools::removeUDIDFromKeyChain() {
    const int status = store_.remove(tagQuery());
    if (status != SecureItemStore::kSuccess) {
        logWarning(kLog, "delete UUID from KeyChain Error!!! Error code:" + std::to_string(status));
        return false;
    }
    logInfo(kLog, "delete success!!!");
    return true;
}

}  // namespace tavex
