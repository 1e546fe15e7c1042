// Stateless helpers of the support layer: trimming, digests, the keyed coding under which
// credentials and the gateway address are stored, a marker search, and queries over the
// device's network interfaces. Texts are UTF-8; their bytes are what is hashed or coded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "InterfaceTable.h"

namespace tavex {

class Utilities {
  public:
    Utilities() = delete;

    // Removes leading and trailing U+0020 only; tabs and line breaks stay. Absent gives "".
    static std::string trimString(const std::optional<std::string>& text);

    // MD5 of the bytes: 32 lower-case hexadecimal digits.
    static std::string MD5StringOfString(const std::string& text);
    // CRC-32 (zlib, initial value 0) of the bytes.
    static uint32_t CRC32StringOfString(const std::string& text);

    // Base64, AES-256-CBC under the key, Base64 again. Absent or empty text, or a key over
    // 32 bytes, gives no value.
    static std::optional<std::string> encodeString(const std::optional<std::string>& text,
                                                   const std::string& key);
    // The reverse; no value when any stage fails (not Base64, another key, bad padding, not
    // UTF-8) or the input is absent or empty.
    static std::optional<std::string> decodeString(const std::optional<std::string>& text,
                                                   const std::string& key);

    // AES-256-CBC with PKCS#7 padding and an all-zero IV. The key is padded with zero bytes to
    // 32; a longer key is refused. No value on any cipher error.
    static std::optional<std::string> AES256EncryptWithKey(const std::string& data,
                                                           const std::string& key);
    static std::optional<std::string> AES256DecryptWithKey(const std::string& data,
                                                           const std::string& key);

    // The text after the first `begin` (case-sensitive) and before the next `end` (any ASCII
    // letter case), or no value when either marker is missing.
    static std::optional<std::string> findStringBetween(const std::optional<std::string>& text,
                                                        const std::string& begin,
                                                        const std::string& end);

    // Interface queries over the process-wide interface table, which they fill and free: the
    // caller must not overlap another user of that table.
    // The name of the first interface with exactly this IPv4 address.
    static std::optional<std::string> compareIPAddress(const std::string& address);
    // The hardware address ("AA:BB:CC:DD:EE:FF") of the first interface with this name.
    static std::optional<std::string> GetHardwareAddress(const std::string& interfaceName);
    // "m1=<address>&m2=<address>..." over the interfaces that are up with IPv4, except "lo",
    // all-zero addresses and interfaces without a hardware address; no value when none is left.
    static std::optional<std::string> GetHardwareAddressList();

    // The same queries over given interface lists instead of the system's (for tests).
    static std::optional<std::string> compareIPAddress(const std::string& address,
                                                       const std::vector<IfAddrEntry>& addresses);
    static std::optional<std::string> GetHardwareAddress(const std::string& interfaceName,
                                                         const std::vector<IfAddrEntry>& addresses,
                                                         const std::vector<IfLinkEntry>& links);
    static std::optional<std::string> GetHardwareAddressList(
        const std::vector<IfAddrEntry>& addresses, const std::vector<IfLinkEntry>& links);
};

}  // namespace tavex
