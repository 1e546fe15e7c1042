#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "Utilities.h"

namespace tavex {
namespace {

QJsonArray fixtureCases(const char* name) {
    QFile file(QStringLiteral(TAVEX_FIXTURE_DIR "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object().value("cases").toArray();
}

const QString kKey = QStringLiteral("MorvLatchKQzp");

TEST(Utilities, TrimRemovesOnlyPlainSpaces) {
    const std::pair<std::optional<QString>, QString> cases[] = {
        {QString("  two words  "), "two words"},
        {QString("    "), ""},
        {QString("\t tab stays "), "\t tab stays"},
        {QString(" line\n "), "line\n"},
        {QString(""), ""},
        {std::nullopt, ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in.value_or("(absent)").toStdString());
        EXPECT_EQ(Utilities::trimString(in), out);
    }
}

TEST(Utilities, MD5TextIsLowerCaseHex) {
    // Known answers from RFC 1321.
    EXPECT_EQ(Utilities::MD5StringOfString(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Utilities::MD5StringOfString("abc"), "900150983cd24fb0d6963f7d28e17f72");
    const QString digest = Utilities::MD5StringOfString(QString::fromUtf8("密码 ✓"));
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(digest).hasMatch())
        << digest.toStdString();
}

TEST(Utilities, CRC32MatchesKnownAnswers) {
    const QJsonArray cases = fixtureCases("crc32.json");
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& c : cases) {
        const QString text = c["text"].toString();
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(Utilities::CRC32StringOfString(text),
                  static_cast<uint32_t>(c["crc32"].toInteger()));
    }
}

TEST(KeyedCoding, MatchesKnownAnswersBothWays) {
    // Computed independently with the openssl command line; includes a 32-byte key used as it
    // is and a key with trailing zero bytes that codes like the same key without them.
    const QJsonArray cases = fixtureCases("keyed-coding.json");
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& c : cases) {
        const QString text = c["text"].toString();
        const QString key = c["key"].toString();
        const QString coded = c["coded"].toString();
        SCOPED_TRACE(text.toStdString() + " / " + key.toStdString());
        EXPECT_EQ(Utilities::encodeString(text, key), coded);
        EXPECT_EQ(Utilities::decodeString(coded, key), text);
    }
}

TEST(KeyedCoding, RoundTripsAnyText) {
    const QString texts[] = {
        "a",
        "exactly-sixteen!",  // a whole block of Base64 input: padding adds a block
        QString::fromUtf8("密码 ✓ ünïcödé 🙂"),
        QString::fromUtf8("\xef\xbb\xbf"
                          "leading byte-order mark"),
        QString(1000, QChar('x')),
        " padded\t\n",
    };
    const QString keys[] = {kKey, "", "0123456789abcdef0123456789abcdef",
                            QString::fromUtf8("钥匙")};
    for (const QString& key : keys) {
        for (const QString& text : texts) {
            SCOPED_TRACE(text.left(20).toStdString() + " / " + key.toStdString());
            const std::optional<QString> coded = Utilities::encodeString(text, key);
            ASSERT_TRUE(coded.has_value());
            EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9+/]+=*$").match(*coded).hasMatch());
            EXPECT_EQ(QByteArray::fromBase64(coded->toLatin1()).size() % 16, 0);
            EXPECT_EQ(Utilities::decodeString(coded, key), text);
        }
    }
}

TEST(KeyedCoding, NoValueForEmptyInputsAndFailedStages) {
    EXPECT_EQ(Utilities::encodeString(QString(""), kKey), std::nullopt);
    EXPECT_EQ(Utilities::encodeString(std::nullopt, kKey), std::nullopt);
    EXPECT_EQ(Utilities::decodeString(QString(""), kKey), std::nullopt);
    EXPECT_EQ(Utilities::decodeString(std::nullopt, kKey), std::nullopt);

    const QString coded = *Utilities::encodeString("alice", kKey);
    // Cipher texts whose inner layer is not Base64, or is Base64 of bytes that are not UTF-8.
    const QString innerNotBase64 =
        QString::fromLatin1(Utilities::AES256EncryptWithKey("not base64 !!", kKey)->toBase64());
    const QString innerNotUtf8 = QString::fromLatin1(
        Utilities::AES256EncryptWithKey(QByteArray("\xff\xfe\xfd").toBase64(), kKey)->toBase64());
    const std::pair<QString, QString> failures[] = {
        {"not*base64", kKey},
        {coded, "AnotherKey"},
        {coded.left(8), kKey},                                        // not a whole block
        {QString::fromLatin1(QByteArray(16, 'A').toBase64()), kKey},  // bad padding
        {innerNotBase64, kKey},
        {innerNotUtf8, kKey},
    };
    for (const auto& [text, key] : failures) {
        SCOPED_TRACE(text.toStdString() + " / " + key.toStdString());
        EXPECT_EQ(Utilities::decodeString(text, key), std::nullopt);
    }
}

TEST(KeyedCoding, KeysLongerThan32BytesAreRefused) {
    const QString longKey(33, QChar('k'));
    EXPECT_EQ(Utilities::encodeString(QString("alice"), longKey), std::nullopt);
    EXPECT_EQ(Utilities::AES256EncryptWithKey("data", longKey), std::nullopt);
    EXPECT_EQ(Utilities::AES256DecryptWithKey(QByteArray(16, 'x'), longKey), std::nullopt);
    // 11 three-byte characters are 33 bytes of UTF-8 although only 11 characters.
    EXPECT_EQ(Utilities::encodeString(QString("alice"), QString(11, QChar(0x94A5))), std::nullopt);
    EXPECT_NE(Utilities::encodeString(QString("alice"), QString(32, QChar('k'))), std::nullopt);
}

TEST(KeyedCoding, CipherSizes) {
    EXPECT_EQ(Utilities::AES256EncryptWithKey("", kKey)->size(), 16);
    EXPECT_EQ(Utilities::AES256EncryptWithKey(QByteArray(15, 'a'), kKey)->size(), 16);
    EXPECT_EQ(Utilities::AES256EncryptWithKey(QByteArray(16, 'a'), kKey)->size(), 32);
    EXPECT_EQ(Utilities::AES256DecryptWithKey("", kKey), std::nullopt);
    EXPECT_EQ(Utilities::AES256DecryptWithKey(QByteArray(17, 'a'), kKey), std::nullopt);
}

TEST(Utilities, FindStringBetween) {
    struct Case {
        std::optional<QString> text;
        QString begin, end;
        std::optional<QString> result;
    };
    const Case cases[] = {
        {QString("<b>v=42</B> and <b>v=7</b>"), "v=", "</b>", QString("42")},  // end ignores case
        {QString("AbcXYZ"), "Abc", "xyz", QString("")},                        // markers touch
        {QString("abc v=1 end"), "V=", "end", std::nullopt},                   // begin keeps case
        {QString("v=1 and no end"), "v=", "</b>", std::nullopt},
        {QString("end before v=1"), "v=", "end", std::nullopt},  // the end is searched after begin
        {std::nullopt, "a", "b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(absent)").toStdString());
        EXPECT_EQ(Utilities::findStringBetween(c.text, c.begin, c.end), c.result);
    }
}

TEST(InterfaceQueries, OverAGivenInterfaceList) {
    const std::vector<IfAddrEntry> addresses = {
        {"lo", "127.0.0.1", true},   {"wlan0", "192.168.1.20", true},
        {"tun0", "10.8.0.2", true},  // no link-layer entry
        {"eth1", "10.0.0.9", true},  {"dummy0", "10.1.0.1", true},
        {"eth2", "10.2.0.1", false},  // down
    };
    const std::vector<IfLinkEntry> links = {
        {"lo", {0, 0, 0, 0, 0, 0}},
        {"wlan0", {0xa4, 0x5e, 0x60, 0x0b, 0xcd, 0xef}},
        {"eth1", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {"dummy0", {0, 0, 0, 0, 0, 0}},
        {"eth2", {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}},
    };
    EXPECT_EQ(Utilities::GetHardwareAddressList(addresses, links),
              QString("m1=A4:5E:60:0B:CD:EF&m2=02:00:00:00:00:01"));
    EXPECT_EQ(Utilities::GetHardwareAddress("wlan0", addresses, links),
              QString("A4:5E:60:0B:CD:EF"));
    EXPECT_EQ(Utilities::GetHardwareAddress("tun0", addresses, links), std::nullopt);
    EXPECT_EQ(Utilities::GetHardwareAddress("eth2", addresses, links), std::nullopt);
    EXPECT_EQ(Utilities::compareIPAddress("10.0.0.9", addresses), QString("eth1"));
    EXPECT_EQ(Utilities::compareIPAddress("10.0.0.90", addresses), std::nullopt);
    EXPECT_EQ(Utilities::compareIPAddress("10.2.0.1", addresses), std::nullopt);

    // Nothing but loopback and all-zero addresses: no list.
    EXPECT_EQ(Utilities::GetHardwareAddressList({addresses[0], addresses[4]}, links), std::nullopt);
    EXPECT_EQ(Utilities::GetHardwareAddressList({}, {}), std::nullopt);
}

TEST(InterfaceQueries, OnThisMachine) {
    // Loopback carries 127.0.0.1 wherever these tests run.
    EXPECT_EQ(Utilities::compareIPAddress("127.0.0.1"), QString("lo"));
    if (const std::optional<QString> list = Utilities::GetHardwareAddressList()) {
        const QRegularExpression entry("^m(\\d+)=([0-9A-F]{2}:){5}[0-9A-F]{2}$");
        const QStringList entries = list->split('&');
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const auto match = entry.match(entries[i]);
            ASSERT_TRUE(match.hasMatch()) << list->toStdString();
            EXPECT_EQ(match.captured(1).toInt(), i + 1);
            EXPECT_NE(entries[i].mid(entries[i].indexOf('=') + 1), "00:00:00:00:00:00");
        }
    }
    EXPECT_EQ(Utilities::GetHardwareAddress("no-such-if0"), std::nullopt);
}

}  // namespace
}  // namespace tavex
