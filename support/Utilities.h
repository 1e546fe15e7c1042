// Stateless helpers of the support layer: trimming, digests, the keyed coding under which
// credentials and the gateway address are stored, a marker search, and queries over the
// device's network interfaces. Texts cross as QString; their UTF-8 form is what is hashed or
// coded.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "InterfaceTable.h"

namespace tavex {

class Utilities {
  public:
    Utilities() = delete;

    // Removes leading and trailing U+0020 only; tabs and line breaks stay. Absent gives "".
    static QString trimString(const std::optional<QString>& text);

    // MD5 of the UTF-8 form: 32 lower-case hexadecimal digits.
    static QString MD5StringOfString(const QString& text);
    // CRC-32 (zlib, initial value 0) of the UTF-8 form.
    static uint32_t CRC32StringOfString(const QString& text);

    // Base64, AES-256-CBC under the key, Base64 again. Absent or empty text, or a key over
    // 32 bytes of UTF-8, gives no value.
    static std::optional<QString> encodeString(const std::optional<QString>& text,
                                               const QString& key);
    // The reverse; no value when any stage fails (not Base64, another key, bad padding, not
    // UTF-8) or the input is absent or empty.
    static std::optional<QString> decodeString(const std::optional<QString>& text,
                                               const QString& key);

    // AES-256-CBC with PKCS#7 padding and an all-zero IV. The key is the UTF-8 form of `key`
    // padded with zero bytes to 32; a longer key is refused. No value on any cipher error.
    static std::optional<QByteArray> AES256EncryptWithKey(const QByteArray& data,
                                                          const QString& key);
    static std::optional<QByteArray> AES256DecryptWithKey(const QByteArray& data,
                                                          const QString& key);

    // The text after the first `begin` (case-sensitive) and before the next `end` (any letter
    // case), or no value when either marker is missing.
    static std::optional<QString> findStringBetween(const std::optional<QString>& text,
                                                    const QString& begin, const QString& end);

    // Interface queries over the process-wide interface table, which they fill and free: the
    // caller must not overlap another user of that table.
    // The name of the first interface with exactly this IPv4 address.
    static std::optional<QString> compareIPAddress(const QString& address);
    // The hardware address ("AA:BB:CC:DD:EE:FF") of the first interface with this name.
    static std::optional<QString> GetHardwareAddress(const QString& interfaceName);
    // "m1=<address>&m2=<address>..." over the interfaces that are up with IPv4, except "lo",
    // all-zero addresses and interfaces without a hardware address; no value when none is left.
    static std::optional<QString> GetHardwareAddressList();

    // The same queries over given interface lists instead of the system's (for tests).
    static std::optional<QString> compareIPAddress(const QString& address,
                                                   const std::vector<IfAddrEntry>& addresses);
    static std::optional<QString> GetHardwareAddress(const QString& interfaceName,
                                                     const std::vector<IfAddrEntry>& addresses,
                                                     const std::vector<IfLinkEntry>& links);
    static std::optional<QString> GetHardwareAddressList(const std::vector<IfAddrEntry>& addresses,
                                                         const std::vector<IfLinkEntry>& links);
};

}  // namespace tavex
