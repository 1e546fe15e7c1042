#include "Utilities.h"

#include <mbedtls/cipher.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <zlib.h>

#include <QStringDecoder>
#include <array>
#include <cstring>

namespace tavex {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kBlockBytes = 16;
const QString kZeroHardwareAddress = QStringLiteral("00:00:00:00:00:00");

std::optional<QByteArray> aes256Cbc(const QByteArray& input, const QString& key,
                                    mbedtls_operation_t operation) {
    const QByteArray keyText = key.toUtf8();
    // A longer key cannot be used whole; cutting it would silently weaken it.
    if (static_cast<size_t>(keyText.size()) > kKeyBytes) return std::nullopt;
    std::array<unsigned char, kKeyBytes> keyBytes{};
    std::memcpy(keyBytes.data(), keyText.constData(), static_cast<size_t>(keyText.size()));
    std::array<unsigned char, kBlockBytes> iv{};  // the coding uses an all-zero IV

    // Padding adds at most one block; decryption never grows.
    QByteArray output(input.size() + static_cast<qsizetype>(kBlockBytes), Qt::Uninitialized);
    size_t outputLength = 0;

    mbedtls_cipher_context_t context;
    mbedtls_cipher_init(&context);
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC);
    int rc = info ? mbedtls_cipher_setup(&context, info) : -1;
    if (rc == 0)
        rc = mbedtls_cipher_setkey(&context, keyBytes.data(), static_cast<int>(kKeyBytes * 8),
                                   operation);
    if (rc == 0) rc = mbedtls_cipher_set_padding_mode(&context, MBEDTLS_PADDING_PKCS7);
    if (rc == 0)
        rc = mbedtls_cipher_crypt(&context, iv.data(), iv.size(),
                                  reinterpret_cast<const unsigned char*>(input.constData()),
                                  static_cast<size_t>(input.size()),
                                  reinterpret_cast<unsigned char*>(output.data()), &outputLength);
    mbedtls_cipher_free(&context);
    mbedtls_platform_zeroize(keyBytes.data(), keyBytes.size());
    if (rc != 0 || outputLength > static_cast<size_t>(output.size())) return std::nullopt;
    output.truncate(static_cast<qsizetype>(outputLength));
    return output;
}

std::optional<QByteArray> fromBase64(const QByteArray& text) {
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return std::move(result.decoded);
}

template <typename Fill>
std::optional<QString> nameForAddress(const QString& address, Fill fillAddresses) {
    InterfaceTableUse use;  // every path frees the table and lets the next user in
    const int32_t count = fillAddresses();
    const InterfaceTable& table = interfaceTable();
    const std::string wanted = address.toStdString();
    for (int32_t i = 0; i < count && i < kInterfaceTableSize; ++i) {
        if (table.ipv4[i] == wanted) return QString::fromStdString(table.name[i]);
    }
    return std::nullopt;
}

template <typename FillAddresses, typename FillLinks>
std::optional<QString> addressForName(const QString& name, FillAddresses fillAddresses,
                                      FillLinks fillLinks) {
    InterfaceTableUse use;
    const int32_t count = fillAddresses();
    fillLinks();
    const InterfaceTable& table = interfaceTable();
    const std::string wanted = name.toStdString();
    for (int32_t i = 0; i < count && i < kInterfaceTableSize; ++i) {
        if (table.name[i] != wanted) continue;
        if (table.hardware[i].empty()) return std::nullopt;
        return QString::fromStdString(table.hardware[i]);
    }
    return std::nullopt;
}

template <typename FillAddresses, typename FillLinks>
std::optional<QString> addressList(FillAddresses fillAddresses, FillLinks fillLinks) {
    InterfaceTableUse use;
    const int32_t count = fillAddresses();
    fillLinks();
    const InterfaceTable& table = interfaceTable();
    QString list;
    int number = 0;
    for (int32_t i = 0; i < count && i < kInterfaceTableSize; ++i) {
        const QString hardware = QString::fromStdString(table.hardware[i]);
        // An interface without a link-layer entry has nothing to list.
        if (table.name[i].empty() || table.name[i] == "lo" || hardware.isEmpty() ||
            hardware == kZeroHardwareAddress)
            continue;
        list += QStringLiteral("&m%1=%2").arg(++number).arg(hardware);
    }
    if (list.isEmpty()) return std::nullopt;
    return list.mid(1);  // no "&" before the first entry
}

}  // namespace

QString Utilities::trimString(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return QString();
    qsizetype begin = 0;
    qsizetype end = text->size();
    while (begin < end && text->at(begin) == QLatin1Char(' ')) ++begin;
    while (end > begin && text->at(end - 1) == QLatin1Char(' ')) --end;
    return text->mid(begin, end - begin);
}

QString Utilities::MD5StringOfString(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::array<unsigned char, 16> digest{};
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
    if (!info || mbedtls_md(info, reinterpret_cast<const unsigned char*>(bytes.constData()),
                            static_cast<size_t>(bytes.size()), digest.data()) != 0)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest.data()), digest.size()).toHex());
}

uint32_t Utilities::CRC32StringOfString(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.constData()),
                                         static_cast<size_t>(bytes.size())));
}

std::optional<QString> Utilities::encodeString(const std::optional<QString>& text,
                                               const QString& key) {
    if (!text || text->isEmpty()) return std::nullopt;
    const std::optional<QByteArray> cipher = AES256EncryptWithKey(text->toUtf8().toBase64(), key);
    if (!cipher) return std::nullopt;
    return QString::fromLatin1(cipher->toBase64());
}

std::optional<QString> Utilities::decodeString(const std::optional<QString>& text,
                                               const QString& key) {
    if (!text || text->isEmpty()) return std::nullopt;
    const std::optional<QByteArray> cipher = fromBase64(text->toUtf8());
    if (!cipher) return std::nullopt;
    const std::optional<QByteArray> inner = AES256DecryptWithKey(*cipher, key);
    if (!inner) return std::nullopt;
    const std::optional<QByteArray> plain = fromBase64(*inner);
    if (!plain) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString result = decoder.decode(*plain);
    if (decoder.hasError()) return std::nullopt;
    return result;
}

std::optional<QByteArray> Utilities::AES256EncryptWithKey(const QByteArray& data,
                                                          const QString& key) {
    return aes256Cbc(data, key, MBEDTLS_ENCRYPT);
}

std::optional<QByteArray> Utilities::AES256DecryptWithKey(const QByteArray& data,
                                                          const QString& key) {
    return aes256Cbc(data, key, MBEDTLS_DECRYPT);
}

std::optional<QString> Utilities::findStringBetween(const std::optional<QString>& text,
                                                    const QString& begin, const QString& end) {
    if (!text) return std::nullopt;
    const qsizetype at = text->indexOf(begin, 0, Qt::CaseSensitive);
    if (at < 0) return std::nullopt;
    const qsizetype start = at + begin.size();
    const qsizetype stop = text->indexOf(end, start, Qt::CaseInsensitive);
    if (stop < 0) return std::nullopt;
    return text->mid(start, stop - start);
}

std::optional<QString> Utilities::compareIPAddress(const QString& address) {
    return nameForAddress(address, [] { return fillInterfaceAddresses(); });
}

std::optional<QString> Utilities::GetHardwareAddress(const QString& interfaceName) {
    return addressForName(
        interfaceName, [] { return fillInterfaceAddresses(); },
        [] { return fillHardwareAddresses(); });
}

std::optional<QString> Utilities::GetHardwareAddressList() {
    return addressList([] { return fillInterfaceAddresses(); },
                       [] { return fillHardwareAddresses(); });
}

std::optional<QString> Utilities::compareIPAddress(const QString& address,
                                                   const std::vector<IfAddrEntry>& addresses) {
    return nameForAddress(address, [&] { return fillInterfaceAddresses(addresses); });
}

std::optional<QString> Utilities::GetHardwareAddress(const QString& interfaceName,
                                                     const std::vector<IfAddrEntry>& addresses,
                                                     const std::vector<IfLinkEntry>& links) {
    return addressForName(
        interfaceName, [&] { return fillInterfaceAddresses(addresses); },
        [&] { return fillHardwareAddresses(links); });
}

std::optional<QString> Utilities::GetHardwareAddressList(const std::vector<IfAddrEntry>& addresses,
                                                         const std::vector<IfLinkEntry>& links) {
    return addressList([&] { return fillInterfaceAddresses(addresses); },
                       [&] { return fillHardwareAddresses(links); });
}

}  // namespace tavex
