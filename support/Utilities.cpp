/*
 * Implements the Utilities helpers over mbedTLS (MD5, AES-256-CBC), zlib (CRC-32) and the
 * process-wide interface table. encodeString and decodeString run Base64 and aes256Cbc in mirrored
 * order, so a value decodes only under the key it was encoded with. The three interface templates
 * each hold the table for one query and take fill callbacks. This lets the system overloads and
 * the list-taking overloads run the same lookup over different sources.
 */
#include "Utilities.h"

#include <mbedtls/cipher.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <zlib.h>

#include <array>
#include <cstring>

#include "Text.h"

namespace tavex {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kBlockBytes = 16;
constexpr const char* kZeroHardwareAddress = "00:00:00:00:00:00";

std::optional<std::string> aes256Cbc(const std::string& input, const std::string& keyText,
                                     mbedtls_operation_t operation) {
    // A longer key cannot be used whole; cutting it would silently weaken it.
    if (static_cast<size_t>(keyText.size()) > kKeyBytes) return std::nullopt;
    // The array starts zeroed and only the key's bytes are copied in, so a 5-byte key is followed
    // by 27 zero bytes.
    std::array<unsigned char, kKeyBytes> keyBytes{};
    std::memcpy(keyBytes.data(), keyText.data(), keyText.size());
    std::array<unsigned char, kBlockBytes> iv{};  // the coding uses an all-zero IV

    // Padding adds at most one block; decryption never grows.
    std::string output(input.size() + kBlockBytes, '\0');
    size_t outputLength = 0;

    mbedtls_cipher_context_t context;
    mbedtls_cipher_init(&context);
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC);
    // Each step runs only if every earlier one returned 0, so rc keeps the first failure, and the
    // context is still freed below on every path.
    int rc = info ? mbedtls_cipher_setup(&context, info) : -1;
    if (rc == 0)
        rc = mbedtls_cipher_setkey(&context, keyBytes.data(), static_cast<int>(kKeyBytes * 8),
                                   operation);
    if (rc == 0) rc = mbedtls_cipher_set_padding_mode(&context, MBEDTLS_PADDING_PKCS7);
    if (rc == 0)
        rc = mbedtls_cipher_crypt(&context, iv.data(), iv.size(),
                                  reinterpret_cast<const unsigned char*>(input.data()),
                                  static_cast<size_t>(input.size()),
                                  reinterpret_cast<unsigned char*>(output.data()), &outputLength);
    mbedtls_cipher_free(&context);
    // The key copy is wiped whether or not the cipher succeeded.
    mbedtls_platform_zeroize(keyBytes.data(), keyBytes.size());
    // PKCS#7 always adds 1 to 16 bytes, so 32 bytes encrypt to 48; on decryption, a padding check
    // that fails ends here with no value.
    if (rc != 0 || outputLength > static_cast<size_t>(output.size())) return std::nullopt;
    output.resize(outputLength);
    return output;
}

template <typename Fill>
std::optional<std::string> nameForAddress(const std::string& wanted, Fill fillAddresses) {
    InterfaceTableUse use;  // every path frees the table and lets the next user in
    const int32_t count = fillAddresses();
    const InterfaceTable& table = interfaceTable();
    // The count from the fill is also capped at the table's size, so a larger count never reads
    // past the rows.
    for (int32_t i = 0; i < count && i < kInterfaceTableSize; ++i) {
        if (table.ipv4[i] == wanted) return table.name[i];
    }
    return std::nullopt;
}

template <typename FillAddresses, typename FillLinks>
std::optional<std::string> addressForName(const std::string& wanted, FillAddresses fillAddresses,
                                          FillLinks fillLinks) {
    InterfaceTableUse use;
    const int32_t count = fillAddresses();
    // Both fills run inside the same table use, so the names and the hardware addresses come from
    // one filling.
    fillLinks();
    const InterfaceTable& table = interfaceTable();
    for (int32_t i = 0; i < count && i < kInterfaceTableSize; ++i) {
        if (table.name[i] != wanted) continue;
        // Only the first row with the name is consulted; an empty hardware entry gives no value
        // rather than an empty string.
        if (table.hardware[i].empty()) return std::nullopt;
        return table.hardware[i];
    }
    return std::nullopt;
}

template <typename FillAddresses, typename FillLinks>
std::optional<std::string> addressList(FillAddresses fillAddresses, FillLinks fillLinks) {
    InterfaceTableUse use;
    const int32_t count = fillAddresses();
    fillLinks();
    const InterfaceTable& table = interfaceTable();
    std::string list;
    int number = 0;
    for (int32_t i = 0; i < count && i < kInterfaceTableSize; ++i) {
        const std::string& hardware = table.hardware[i];
        // An interface without a link-layer entry has nothing to list.
        if (table.name[i].empty() || table.name[i] == "lo" || hardware.empty() ||
            hardware == kZeroHardwareAddress)
            continue;
        // number rises only for listed rows, so the numbering has no gaps: rows eth0, lo, eth1
        // give "&m1=<eth0>&m2=<eth1>".
        list += "&m" + std::to_string(++number) + "=" + hardware;
    }
    if (list.empty()) return std::nullopt;
    return list.substr(1);  // no "&" before the first entry
}

}  // namespace

std::string Utilities::trimString(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::string();
    const size_t begin = text->find_first_not_of(' ');
    if (begin == std::string::npos) return std::string();
    const size_t end = text->find_last_not_of(' ');
    // end is the index of the last non-space, so for "  ab " begin is 2, end is 3 and the length
    // is 2, giving "ab".
    return text->substr(begin, end + 1 - begin);
}

std::string Utilities::MD5StringOfString(const std::string& text) {
    std::array<unsigned char, 16> digest{};
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
    // A missing MD5 implementation or a digest error gives an empty string instead of 32 digits.
    if (!info || mbedtls_md(info, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                            digest.data()) != 0)
        return std::string();
    return toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

uint32_t Utilities::CRC32StringOfString(const std::string& text) {
    // Starting from 0 means the CRC of empty text is 0.
    return static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

std::optional<std::string> Utilities::encodeString(const std::optional<std::string>& text,
                                                   const std::string& key) {
    if (!text || text->empty()) return std::nullopt;
    // The text is Base64-coded before encryption, and the ciphertext is Base64-coded again so the
    // stored result is plain text.
    const std::optional<std::string> cipher = AES256EncryptWithKey(toBase64(*text), key);
    if (!cipher) return std::nullopt;
    return toBase64(*cipher);
}

std::optional<std::string> Utilities::decodeString(const std::optional<std::string>& text,
                                                   const std::string& key) {
    if (!text || text->empty()) return std::nullopt;
    const std::optional<std::string> cipher = fromBase64(*text);
    if (!cipher) return std::nullopt;
    const std::optional<std::string> inner = AES256DecryptWithKey(*cipher, key);
    if (!inner) return std::nullopt;
    std::optional<std::string> plain = fromBase64(*inner);
    // Even when every earlier stage succeeds, a result that is not UTF-8 gives no value.
    if (!plain || !isValidUtf8(*plain)) return std::nullopt;
    return plain;
}

std::optional<std::string> Utilities::AES256EncryptWithKey(const std::string& data,
                                                           const std::string& key) {
    return aes256Cbc(data, key, MBEDTLS_ENCRYPT);
}

std::optional<std::string> Utilities::AES256DecryptWithKey(const std::string& data,
                                                           const std::string& key) {
    return aes256Cbc(data, key, MBEDTLS_DECRYPT);
}

std::optional<std::string> Utilities::findStringBetween(const std::optional<std::string>& text,
                                                        const std::string& begin,
                                                        const std::string& end) {
    if (!text) return std::nullopt;
    // begin is matched with its case, and end is matched from just after it in any ASCII case: for
    // "<b>x</B>" with "<b>" and "</b>", start is 3 and stop is 4, giving "x".
    const size_t at = text->find(begin);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + begin.size();
    const size_t stop = findIgnoringAsciiCase(*text, end, start);
    if (stop == std::string::npos) return std::nullopt;
    return text->substr(start, stop - start);
}

std::optional<std::string> Utilities::compareIPAddress(const std::string& address) {
    // The lambdas adapt the system fill functions to the templates; the list-taking overloads
    // below pass the given vectors instead.
    return nameForAddress(address, [] { return fillInterfaceAddresses(); });
}

std::optional<std::string> Utilities::GetHardwareAddress(const std::string& interfaceName) {
    return addressForName(
        interfaceName, [] { return fillInterfaceAddresses(); },
        [] { return fillHardwareAddresses(); });
}

std::optional<std::string> Utilities::GetHardwareAddressList() {
    return addressList([] { return fillInterfaceAddresses(); },
                       [] { return fillHardwareAddresses(); });
}

std::optional<std::string> Utilities::compareIPAddress(const std::string& address,
                                                       const std::vector<IfAddrEntry>& addresses) {
    return nameForAddress(address, [&] { return fillInterfaceAddresses(addresses); });
}

std::optional<std::string> Utilities::GetHardwareAddress(const std::string& interfaceName,
                                                         const std::vector<IfAddrEntry>& addresses,
                                                         const std::vector<IfLinkEntry>& links) {
    return addressForName(
        interfaceName, [&] { return fillInterfaceAddresses(addresses); },
        [&] { return fillHardwareAddresses(links); });
}

std::optional<std::string> Utilities::GetHardwareAddressList(
    const std::vector<IfAddrEntry>& addresses, const std::vector<IfLinkEntry>& links) {
    return addressList([&] { return fillInterfaceAddresses(addresses); },
                       [&] { return fillHardwareAddresses(links); });
}

}  // namespace tavex
