// A small protected item store of the application's own: one JSON file (mode 0600, in a 0700
// directory) of items, each a set of attributes that identify it plus a data value. It offers
// the four operations of a platform keychain (query, add, update, delete) with the same status
// codes, so that its users keep that platform's logic and log lines.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavex {

class PrivateFileLock;

class SecureItemStore {
  public:
    // Status codes, numbered as the platform keychain numbers them.
    static constexpr int kSuccess = 0;
    static constexpr int kIOError = -36;
    static constexpr int kParamError = -50;
    static constexpr int kDuplicateItem = -25299;
    static constexpr int kItemNotFound = -25300;
    static constexpr int kDecodeError = -26275;

    // Attribute names.
    static constexpr const char* kClass = "class";
    static constexpr const char* kDescription = "description";
    static constexpr const char* kGeneric = "generic";
    static constexpr const char* kAccount = "account";
    static constexpr const char* kLabel = "label";
    static constexpr const char* kService = "service";
    static constexpr const char* kAccessGroup = "accessGroup";
    static constexpr const char* kGenericPassword = "genp";  // the one item class used

    // Attribute names and values; values are bytes (Base64 in the file).
    using Attributes = std::map<std::string, std::string>;
    struct Item {
        Attributes attributes;
        std::string data;
    };

    explicit SecureItemStore(std::string path);
    const std::string& path() const { return path_; }

    // The first item holding every attribute of `query` with an equal value (text compared
    // without regard to ASCII letter case when caseInsensitive). kItemNotFound when none matches;
    // kIOError or kDecodeError when the store cannot be read; an undecodable store is then set
    // aside, so that the next add begins a new one.
    int copyMatching(const Attributes& query, bool caseInsensitive, Item* result) const;
    // kDuplicateItem when an item of the same class, account, service and access group exists.
    // A store that cannot be parsed is set aside as path + ".unreadable" (with a notice, see
    // takeFileNotices()) and a new one is begun. One that cannot be read or written (e.g. made
    // unreadable or read-only) stays as it is and kIOError is returned.
    int add(const Item& item) const;
    // Sets `changes` (and the data, when given) on every item matching `query`.
    int update(const Attributes& query, const Attributes& changes,
               const std::optional<std::string>& data) const;
    // Deletes every item matching `query`.
    int remove(const Attributes& query) const;

    // Changes (add, update, remove) hold the store's lock from read to write, as several
    // processes share the store.

  private:
    int load(std::vector<Item>& items) const;
    int save(const std::vector<Item>& items) const;
    // Takes the lock (into `lock`) and loads the items; an undecodable store is set aside and
    // counts as empty.
    int lockAndLoad(std::vector<Item>& items, std::unique_ptr<PrivateFileLock>& lock) const;
    void setAsideIfStillUndecodable() const;

    std::string path_;
};

}  // namespace tavex
