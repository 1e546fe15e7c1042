/*
 * Checks the Utilities helpers against known answers, fixture files and round trips. The helpers
 * covered are trimming, MD5 and CRC32 text, substring search between markers, keyed coding and
 * network interface queries. Keyed coding is tested end to end and layer by layer. Going by how
 * the failure cases are built, a coded string is Base64 of AES output, and the AES input is itself
 * Base64 of the text. Interface queries run against hand-built address and link lists, so the
 * expected results do not depend on the machine. A second test runs the same queries on the real
 * host and checks only the format of what comes back.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Text.h"
#include "Utilities.h"

namespace tavex {
namespace {

// Reads the "cases" array from a JSON fixture under TAVEX_FIXTURE_DIR. If the file is missing or
// will not parse, it returns an empty array, so the callers' ASSERT_FALSE(cases.empty()) fails the
// test cleanly instead of letting it loop over nothing.
Json::Value fixtureCases(const char* name) {
    std::ifstream file(std::string(TAVEX_FIXTURE_DIR "/") + name);
    Json::Value root;
    std::string errors;
    if (!file || !Json::parseFromStream(Json::CharReaderBuilder(), file, &root, &errors))
        return Json::Value(Json::arrayValue);
    return root["cases"];
}

// A single key shared by the tests that do not care which key is used.
const std::string kKey = "MorvLatchKQzp";

// Whether every character of `text` is one of `allowed`.
bool onlyOf(const std::string& text, const std::string& allowed) {
    // An empty text counts as false, so an empty digest or address can never pass.
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// "AA:BB:CC:DD:EE:FF" in upper-case hexadecimal.
bool isHardwareAddress(const std::string& text) {
    // Six pairs of hex digits plus five colons make 17 characters. Because index i % 3 == 2 marks
    // a separator, the colons must sit at 2, 5, 8, 11 and 14.
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i % 3 == 2 ? text[i] != ':' : !onlyOf(std::string(1, text[i]), "0123456789ABCDEF"))
            return false;
    }
    return true;
}

TEST(Utilities, TrimRemovesOnlyPlainSpaces) {
    // Only spaces are stripped, and only at the ends: a leading tab or a trailing newline stays.
    // An absent input gives an empty string.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"  two words  ", "two words"}, {"    ", ""}, {"\t tab stays ", "\t tab stays"},
        {" line\n ", "line\n"},         {"", ""},     {std::nullopt, ""},
    };
    for (const auto& [in, out] : cases) {
        // An absent input is labelled in the trace, since it has no text of its own to show.
        SCOPED_TRACE(in.value_or("(absent)"));
        EXPECT_EQ(Utilities::trimString(in), out);
    }
}

TEST(Utilities, MD5TextIsLowerCaseHex) {
    // Known answers from RFC 1321.
    EXPECT_EQ(Utilities::MD5StringOfString(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Utilities::MD5StringOfString("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Non-ASCII input must still give 32 lower-case hex digits; only the format is checked here,
    // not the value.
    const std::string digest = Utilities::MD5StringOfString("密码 ✓");
    EXPECT_TRUE(digest.size() == 32 && onlyOf(digest, "0123456789abcdef")) << digest;
}

TEST(Utilities, CRC32MatchesKnownAnswers) {
    const Json::Value cases = fixtureCases("crc32.json");
    ASSERT_FALSE(cases.empty());
    for (const Json::Value& c : cases) {
        const std::string text = c["text"].asString();
        SCOPED_TRACE(text);
        // The fixture stores the checksum as an unsigned JSON number, so it is read as 64 bits and
        // narrowed to compare with the 32-bit result.
        EXPECT_EQ(Utilities::CRC32StringOfString(text),
                  static_cast<uint32_t>(c["crc32"].asUInt64()));
    }
}

TEST(KeyedCoding, MatchesKnownAnswersBothWays) {
    // Computed independently with the openssl command line; includes a 32-byte key used as it
    // is and a key with trailing zero bytes that codes like the same key without them.
    const Json::Value cases = fixtureCases("keyed-coding.json");
    ASSERT_FALSE(cases.empty());
    for (const Json::Value& c : cases) {
        const std::string text = c["text"].asString();
        const std::string key = c["key"].asString();
        const std::string coded = c["coded"].asString();
        SCOPED_TRACE(text + " / " + key);
        // Each case is checked in both directions, so the fixture pins down the exact output and
        // not just a round trip.
        EXPECT_EQ(Utilities::encodeString(text, key), coded);
        EXPECT_EQ(Utilities::decodeString(coded, key), text);
    }
}

TEST(KeyedCoding, RoundTripsAnyText) {
    const std::string texts[] = {
        "a",
        "exactly-sixteen!",  // a whole block of Base64 input: padding adds a block
        "密码 ✓ ünïcödé 🙂",
        "\xef\xbb\xbf"
        "leading byte-order mark",
        std::string(1000, 'x'),
        " padded\t\n",
    };
    // Covers the shared key, an empty key, a key of exactly 32 bytes and a multi-byte UTF-8 key.
    // Every one of them must produce a value.
    const std::string keys[] = {kKey, "", "0123456789abcdef0123456789abcdef", "钥匙"};
    for (const std::string& key : keys) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(text.substr(0, 20) + " / " + key);
            const std::optional<std::string> coded = Utilities::encodeString(text, key);
            ASSERT_TRUE(coded.has_value());
            // Base64 padding only appears at the end. If there is no '=', find returns npos and
            // the whole string is kept as digits.
            const std::string digits = coded->substr(0, coded->find('='));
            EXPECT_TRUE(onlyOf(digits,
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789+/"));
            // After the digits there must be nothing, or only '=' characters.
            EXPECT_TRUE(coded->size() == digits.size() ||
                        onlyOf(coded->substr(digits.size()), "="));
            // Once the outer Base64 is removed, the AES output must be whole 16-byte blocks.
            EXPECT_EQ(fromBase64(*coded)->size() % 16, 0u);
            EXPECT_EQ(Utilities::decodeString(coded, key), text);
        }
    }
}

TEST(KeyedCoding, NoValueForEmptyInputsAndFailedStages) {
    EXPECT_EQ(Utilities::encodeString(std::string(), kKey), std::nullopt);
    EXPECT_EQ(Utilities::encodeString(std::nullopt, kKey), std::nullopt);
    EXPECT_EQ(Utilities::decodeString(std::string(), kKey), std::nullopt);
    EXPECT_EQ(Utilities::decodeString(std::nullopt, kKey), std::nullopt);

    // The valid coded text is reused below with a wrong key and truncated to 8 characters.
    const std::string coded = *Utilities::encodeString("alice", kKey);
    // Cipher texts whose inner layer is not Base64, or is Base64 of bytes that are not UTF-8.
    const std::string innerNotBase64 =
        toBase64(*Utilities::AES256EncryptWithKey("not base64 !!", kKey));
    const std::string innerNotUtf8 =
        toBase64(*Utilities::AES256EncryptWithKey(toBase64("\xff\xfe\xfd"), kKey));
    const std::pair<std::string, std::string> failures[] = {
        {"not*base64", kKey},
        {coded, "AnotherKey"},
        {coded.substr(0, 8), kKey},              // not a whole block
        {toBase64(std::string(16, 'A')), kKey},  // bad padding
        {innerNotBase64, kKey},
        {innerNotUtf8, kKey},
    };
    for (const auto& [text, key] : failures) {
        SCOPED_TRACE(text + " / " + key);
        EXPECT_EQ(Utilities::decodeString(text, key), std::nullopt);
    }
}

TEST(KeyedCoding, KeysLongerThan32BytesAreRefused) {
    // The limit is 32 bytes, as the 32-byte key accepted at the end shows.
    const std::string longKey(33, 'k');
    EXPECT_EQ(Utilities::encodeString(std::string("alice"), longKey), std::nullopt);
    EXPECT_EQ(Utilities::AES256EncryptWithKey("data", longKey), std::nullopt);
    // Decryption refuses the long key as well, even though the 16 bytes are a well-sized block.
    EXPECT_EQ(Utilities::AES256DecryptWithKey(std::string(16, 'x'), longKey), std::nullopt);
    // 11 three-byte characters are 33 bytes of UTF-8 although only 11 characters.
    std::string elevenWide;
    for (int i = 0; i < 11; ++i) elevenWide += "\xe9\x92\xa5";
    // The key limit counts bytes, not characters.
    EXPECT_EQ(Utilities::encodeString(std::string("alice"), elevenWide), std::nullopt);
    EXPECT_NE(Utilities::encodeString(std::string("alice"), std::string(32, 'k')), std::nullopt);
}

TEST(KeyedCoding, CipherSizes) {
    // The output is always a multiple of 16 and at least one block. Empty and 15-byte inputs both
    // give 16 bytes, while 16 bytes of input gives 32, because a full block of padding is added.
    EXPECT_EQ(Utilities::AES256EncryptWithKey("", kKey)->size(), 16u);
    EXPECT_EQ(Utilities::AES256EncryptWithKey(std::string(15, 'a'), kKey)->size(), 16u);
    EXPECT_EQ(Utilities::AES256EncryptWithKey(std::string(16, 'a'), kKey)->size(), 32u);
    EXPECT_EQ(Utilities::AES256DecryptWithKey("", kKey), std::nullopt);
    // Cipher text that is empty or not a multiple of 16, such as 17 bytes, has no value.
    EXPECT_EQ(Utilities::AES256DecryptWithKey(std::string(17, 'a'), kKey), std::nullopt);
}

TEST(Utilities, FindStringBetween) {
    struct Case {
        std::optional<std::string> text;
        std::string begin, end;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"<b>v=42</B> and <b>v=7</b>", "v=", "</b>", "42"},  // end ignores case
        {"AbcXYZ", "Abc", "xyz", ""},                        // markers touch
        {"abc v=1 end", "V=", "end", std::nullopt},          // begin keeps case
        {"v=1 and no end", "v=", "</b>", std::nullopt},
        {"end before v=1", "v=", "end", std::nullopt},  // the end is searched after begin
        {std::nullopt, "a", "b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(absent)"));
        EXPECT_EQ(Utilities::findStringBetween(c.text, c.begin, c.end), c.result);
    }
}

TEST(InterfaceQueries, OverAGivenInterfaceList) {
    // Fake interface data: tun0 has no link entry, and eth2 is marked down, so both yield no
    // hardware address.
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
    // Only wlan0 and eth1 qualify. They are numbered m1 and m2 in list order, joined with '&', and
    // written as upper-case hex with colons.
    EXPECT_EQ(Utilities::GetHardwareAddressList(addresses, links),
              std::string("m1=A4:5E:60:0B:CD:EF&m2=02:00:00:00:00:01"));
    EXPECT_EQ(Utilities::GetHardwareAddress("wlan0", addresses, links),
              std::string("A4:5E:60:0B:CD:EF"));
    EXPECT_EQ(Utilities::GetHardwareAddress("tun0", addresses, links), std::nullopt);
    EXPECT_EQ(Utilities::GetHardwareAddress("eth2", addresses, links), std::nullopt);
    EXPECT_EQ(Utilities::compareIPAddress("10.0.0.9", addresses), std::string("eth1"));
    EXPECT_EQ(Utilities::compareIPAddress("10.0.0.90", addresses), std::nullopt);
    EXPECT_EQ(Utilities::compareIPAddress("10.2.0.1", addresses), std::nullopt);

    // Nothing but loopback and all-zero addresses: no list.
    EXPECT_EQ(Utilities::GetHardwareAddressList({addresses[0], addresses[4]}, links), std::nullopt);
    EXPECT_EQ(Utilities::GetHardwareAddressList({}, {}), std::nullopt);
}

TEST(InterfaceQueries, OnThisMachine) {
    // Loopback carries 127.0.0.1 wherever these tests run.
    EXPECT_EQ(Utilities::compareIPAddress("127.0.0.1"), std::string("lo"));
    // A host may have no qualifying interface, so the list is optional here. When it is present,
    // each part must be numbered m1, m2 and so on in order, hold a well-formed address and not be
    // all zeros.
    if (const std::optional<std::string> list = Utilities::GetHardwareAddressList()) {
        std::stringstream parts(*list);
        std::string part;
        for (int i = 1; std::getline(parts, part, '&'); ++i) {
            const std::string name = "m" + std::to_string(i) + "=";
            ASSERT_TRUE(part.starts_with(name)) << *list;
            const std::string address = part.substr(name.size());
            EXPECT_TRUE(isHardwareAddress(address)) << *list;
            EXPECT_NE(address, "00:00:00:00:00:00");
        }
    }
    // An interface name that does not exist gives no value rather than an error.
    EXPECT_EQ(Utilities::GetHardwareAddress("no-such-if0"), std::nullopt);
}

}  // namespace
}  // namespace tavex
