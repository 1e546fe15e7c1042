// Trust on first use for the gateways' certificates: the file beside the settings file, read and
// written without Qt.
#include <gtest/gtest.h>

#include <string>

#include "../support/SupportTestHelpers.h"
#include "GatewayCertificates.h"
#include "PrivateFiles.h"

using tavex::GatewayCertificates;
using tavex::test::contains;
using tavex::test::modeOf;
using tavex::test::readBytes;
using tavex::test::TempDir;
using tavex::test::writeBytes;

namespace {

const std::string kShaA(64, 'a');
const std::string kShaB = [] {
    std::string s;
    for (int i = 0; i < 4; ++i) s += "0123456789abcdef";
    return s;
}();

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The certificates store of a settings file in `folder`, strict while `strict` says so.
struct Store {
    explicit Store(const std::string& folder)
        : certificates(folder + "/TavexSettings", [this] { return strict; }) {}
    bool strict = true;
    GatewayCertificates certificates;
};

}  // namespace

TEST(GatewayCertificates, RemembersTheFirstTellsAChangeAndForgets) {
    TempDir dir;
    Store s(dir.path() + "/data");
    GatewayCertificates& store = s.certificates;
    EXPECT_EQ(store.filePath(), dir.path() + "/data/TavexCertificates");  // beside the settings
    const std::string gw = GatewayCertificates::endpoint("10.0.0.1", 443);
    EXPECT_EQ(gw, "10.0.0.1:443");

    GatewayCertificates::Seen seen;
    ASSERT_TRUE(store.remember(gw, kShaA, seen)) << store.lastError();
    EXPECT_TRUE(seen.first);
    EXPECT_FALSE(seen.changed);
    EXPECT_EQ(modeOf(store.filePath()), 0600);

    ASSERT_TRUE(store.remember(gw, kShaA, seen));
    EXPECT_FALSE(seen.first || seen.changed);

    // Another host is its own entry; a changed certificate replaces the old one and says so.
    ASSERT_TRUE(store.remember("gw.example:443", kShaB, seen));
    EXPECT_TRUE(seen.first);
    ASSERT_TRUE(store.remember(gw, kShaB, seen));
    EXPECT_TRUE(seen.changed);
    EXPECT_EQ(seen.previous, kShaA);
    EXPECT_EQ(store.fingerprint(gw), kShaB);
    EXPECT_EQ(store.pins().endpoints.size(), 2u);
    // The file keeps the layout older versions wrote and read.
    EXPECT_EQ(readBytes(store.filePath()),
              "{\n"
              "    \"endpoints\": {\n"
              "        \"10.0.0.1:443\": \"" +
                  kShaB +
                  "\",\n"
                  "        \"gw.example:443\": \"" +
                  kShaB +
                  "\"\n"
                  "    },\n"
                  "    \"gateways\": {\n"
                  "    }\n"
                  "}\n");

    // Strict unless turned off: it pins what is remembered; off, nothing is pinned.
    EXPECT_TRUE(store.strict());
    EXPECT_EQ(store.strictPins(), store.pins());
    s.strict = false;
    EXPECT_FALSE(store.strictPins().has_value());

    // Forgetting takes the host, in whatever form it is named.
    bool found = false;
    ASSERT_TRUE(store.forget("10.0.0.1:8080", &found));
    EXPECT_TRUE(found);
    EXPECT_FALSE(store.fingerprint(gw).has_value());
    ASSERT_TRUE(store.forget("10.0.0.1", &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(store.fingerprint("gw.example:443"), kShaB);

    // Nothing that is not a fingerprint is remembered, nor a name the file could not hold.
    EXPECT_FALSE(store.remember(gw, "not-a-fingerprint", seen));
    EXPECT_FALSE(store.remember(gw, upper(kShaA), seen));
    EXPECT_FALSE(store.remember("gw\xff:443", kShaA, seen));
    EXPECT_TRUE(contains(store.lastError(), store.filePath()));
    EXPECT_EQ(store.fingerprint("gw.example:443"), kShaB);

    EXPECT_EQ(GatewayCertificates::display(kShaB).substr(0, 12), "01:23:45:67:");
    EXPECT_EQ(GatewayCertificates::display(kShaB).size(), 95u);
    EXPECT_EQ(GatewayCertificates::display("not-a-fingerprint"), "not-a-fingerprint");
    EXPECT_EQ(GatewayCertificates::changedWarning(gw, kShaA, kShaB),
              "The certificate of the gateway 10.0.0.1:443 changed: was " +
                  GatewayCertificates::display(kShaA) + ", now " +
                  GatewayCertificates::display(kShaB) + ".");
    EXPECT_TRUE(contains(GatewayCertificates::refusalMessage(gw, kShaA, kShaB),
                         "tavex forget-certificate --gateway 10.0.0.1'"));
}

// The network names the gateway in discovery and may name it differently after a logout: a
// host with a certificate remembered under any name (another TLS port, or an older version's
// entry per plain address) is known, and only what was remembered for it passes.
TEST(GatewayCertificates, AHostIsKnownUnderAnyNameAndOlderEntriesStillCount) {
    TempDir dir;
    Store s(dir.path());
    GatewayCertificates& store = s.certificates;
    // As an older version left it: per plain gateway address.
    ASSERT_TRUE(
        writeBytes(store.filePath(), "{\"gateways\":{\"10.0.0.1:36911\":\"" + kShaA + "\"}}"));
    const struct {
        const char* endpoint;
        const std::string& sha256;
        bool accepted;
    } cases[] = {
        {"10.0.0.1:443", kShaA, true},
        {"10.0.0.1:443", kShaB, false},  // the same host, named by another port
        {"10.0.0.1:8443", kShaB, false},
        {"10.0.0.2:443", kShaB, true},  // unknown: trusted on first use
    };
    const GatewayCertificates::Pins before = store.pins();
    for (const auto& c : cases)
        EXPECT_EQ(GatewayCertificates::accepts(before, c.endpoint, c.sha256), c.accepted)
            << c.endpoint;
    EXPECT_EQ(store.fingerprint("10.0.0.1:443"), kShaA);

    // A login at the host moves its entry to the endpoint; the file stays readable for the
    // older version (which wants its "gateways" object).
    GatewayCertificates::Seen seen;
    ASSERT_TRUE(store.remember("10.0.0.1:443", kShaA, seen));
    EXPECT_FALSE(seen.first || seen.changed);
    const GatewayCertificates::Pins after = store.pins();
    EXPECT_TRUE(after.older.empty());
    EXPECT_EQ(after.endpoints.at("10.0.0.1:443"), kShaA);
    EXPECT_TRUE(contains(readBytes(store.filePath()), "\"gateways\": {"));
    // Another TLS port of the same host is still known by it.
    EXPECT_FALSE(GatewayCertificates::accepts(after, "10.0.0.1:8443", kShaB));
    ASSERT_TRUE(store.remember("10.0.0.1:8443", kShaB, seen));
    EXPECT_TRUE(seen.changed);
    EXPECT_EQ(seen.previous, kShaA);
}

TEST(GatewayCertificates, AnUnreadableFileIsSetAsideWithOneNoticeAndBegunAnew) {
    const std::string good = "{\"gateways\":{\"gw:1\":\"" + kShaA + "\"}}";
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"not JSON", "gw:1 " + kShaA},
        {"no gateways object", "{\"gateways\":[]}"},
        {"a value that is no fingerprint", "{\"gateways\":{\"gw:1\":\"abc\"}}"},
        {"upper-case digits", replaced(good, kShaA, upper(kShaA))},
        {"a number for a fingerprint", "{\"gateways\":{\"gw:1\":1}}"},
        {"a comment", "// pins\n" + good},
        {"text after the object", good + " {}"},
        {"not UTF-8", "{\"gateways\":{\"gw\xff:1\":\"" + kShaA + "\"}}"},
        {"over the size limit", std::string(size_t(tavex::kMaxPrivateFileSize) + 1, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Store s(dir.path());
        GatewayCertificates& store = s.certificates;
        tavex::takeFileNotices();
        ASSERT_TRUE(writeBytes(store.filePath(), c.content));
        EXPECT_TRUE(store.pins().isEmpty());
        EXPECT_FALSE(store.fingerprint("gw:1").has_value());
        const std::vector<std::string> notices = tavex::takeFileNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_TRUE(contains(notices[0], store.filePath()));
        EXPECT_TRUE(std::filesystem::exists(store.filePath() + ".unreadable"));
        // What is set aside is kept; the next login at the gateway begins a new file.
        GatewayCertificates::Seen seen;
        ASSERT_TRUE(store.remember("gw:1", kShaB, seen));
        EXPECT_TRUE(seen.first);
        EXPECT_EQ(store.fingerprint("gw:1"), kShaB);
        EXPECT_TRUE(tavex::takeFileNotices().empty());
    }
}
