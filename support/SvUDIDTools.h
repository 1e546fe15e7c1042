// The device identifier handed to the portal engine: a random UUID made on first use and kept
// in the application's protected item store, so every later start reads the same text.
#pragma once

#include <optional>
#include <string>

#include "SecureItemStore.h"

namespace tavex {

class SvUDIDTools {
  public:
    // The store file in the per-user application data folder (see applicationDataFile()).
    SvUDIDTools();
    // The store file at `storeFile` (tests and developer setups).
    explicit SvUDIDTools(std::string storeFile);

    static constexpr const char* kStoreFileName = "TavexKeychain";
    // The access group the item is filed under.
    static constexpr const char* kAccessGroup = "tavex.client";

    // The stored identifier; when there is none (or the store cannot be read) a new one is
    // made, stored and returned.
    std::string UDID();
    // A fresh random UUID in its standard upper-case text form (36 characters).
    static std::string newIdentifier();

    // The stored identifier, or no value when there is no item, its data is empty or not UTF-8,
    // or the store cannot be read.
    std::optional<std::string> getUDIDFromKeyChain() const;
    // Stores the identifier: updates the item when there is one, else adds it. True on success.
    bool settUDIDToKeyChain(const std::string& udid);
    bool updateUDIDInKeyChain(const std::string& udid);
    bool removeUDIDFromKeyChain();

    const std::string& storeFile() const { return store_.path(); }

  private:
    SecureItemStore store_;
};

}  // namespace tavex
