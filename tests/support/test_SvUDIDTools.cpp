#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Log.h"
#include "PrivateFiles.h"
#include "SupportTestHelpers.h"
#include "SvUDIDTools.h"
#include "Text.h"

namespace tavex {
namespace {

using tavex::takeFileNotices;
using test::modeOf;
using test::readBytes;
using test::writeBytes;

// Collects what the identity code logs, to check its lines.
class LogCapture {
  public:
    LogCapture() {
        lines().clear();
        setLogSink(&LogCapture::handle);
        setLogEnabled(true);
    }
    ~LogCapture() {
        setLogEnabled(false);
        setLogSink(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }
    bool contains(const std::string& line) const {
        return std::find(lines().begin(), lines().end(), line) != lines().end();
    }
    void clear() { lines().clear(); }
    static std::string joined() {
        std::string all;
        for (const std::string& line : lines()) all += line + "|";
        return all;
    }

  private:
    static void handle(LogLevel, const char* category, const std::string& message) {
        if (std::string(category) == "tavex.udid") lines().push_back(message);
    }
};

// A random (version 4) UUID in upper case: 'X' any upper-case hex digit, 'V' the variant.
bool isUuidText(const std::string& text) {
    static const std::string shape = "XXXXXXXX-XXXX-4XXX-VXXX-XXXXXXXXXXXX";
    if (text.size() != shape.size()) return false;
    const std::string hex = "0123456789ABCDEF";
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = text[i];
        if (shape[i] == 'X'   ? hex.find(c) == std::string::npos
            : shape[i] == 'V' ? std::string("89AB").find(c) == std::string::npos
                              : c != shape[i])
            return false;
    }
    return true;
}

Json::Value parseJson(const std::string& text) {
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    return root;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class DeviceIdentity : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    std::string storeFile() const { return dir_.path() + "/private/TavexKeychain"; }

    test::TempDir dir_;
    LogCapture log_;
};

TEST_F(DeviceIdentity, MadeOnceAndReadBackOnLaterStarts) {
    std::string first;
    {
        SvUDIDTools tools(storeFile());
        first = tools.UDID();
    }
    EXPECT_TRUE(isUuidText(first)) << first;
    EXPECT_TRUE(log_.contains("KeyChain Item: UUID not found!!!"));
    EXPECT_TRUE(log_.contains("Add KeyChain Item Success!!!"));
    EXPECT_EQ(modeOf(storeFile()), 0600);
    EXPECT_EQ(modeOf(dir_.path() + "/private"), 0700);

    log_.clear();
    SvUDIDTools later(storeFile());  // a later start has nothing but the store
    EXPECT_EQ(later.UDID(), first);
    EXPECT_EQ(later.UDID(), first);
    EXPECT_TRUE(log_.contains("KeyChain Item: " + first));
    EXPECT_FALSE(log_.contains("Add KeyChain Item Success!!!"));

    EXPECT_NE(SvUDIDTools(dir_.path() + "/other-store").UDID(), first);
}

// The keep-alive and the window starting at once on a new machine settle on one identifier.
TEST_F(DeviceIdentity, ProgramsStartingAtOnceShareOneIdentifier) {
    for (int round = 0; round < 5; ++round) {
        const std::string store = dir_.path() + "/race" + std::to_string(round) + "/TavexKeychain";
        auto first = test::startHelperProcess({"--udid", store});
        auto second = test::startHelperProcess({"--udid", store});
        ASSERT_TRUE(test::helperSucceeded(*first));
        ASSERT_TRUE(test::helperSucceeded(*second));
        const std::string a = trimmed(first->readAllStandardOutput());
        const std::string b = trimmed(second->readAllStandardOutput());
        EXPECT_TRUE(isUuidText(a)) << a;
        EXPECT_EQ(a, b);
        EXPECT_EQ(SvUDIDTools(store).UDID(), a);
    }
}

TEST_F(DeviceIdentity, StoredItemCarriesItsAttributes) {
    SvUDIDTools tools(storeFile());
    const std::string id = tools.UDID();
    const Json::Value doc = parseJson(readBytes(storeFile()));
    const Json::Value& items = doc["items"];
    ASSERT_EQ(items.size(), 1u);
    const Json::Value& item = items[0];
    const Json::Value& attributes = item["attributes"];
    auto attribute = [&](const char* name) {
        return fromBase64(attributes[name].asString()).value_or("(not Base64)");
    };
    EXPECT_EQ(attribute("class"), "genp");
    EXPECT_EQ(attribute("description"), "UUID");
    EXPECT_EQ(attribute("generic"), "UUID");
    EXPECT_TRUE(attributes.isMember("account"));
    EXPECT_EQ(attribute("account"), "");
    EXPECT_TRUE(attributes.isMember("label"));
    EXPECT_EQ(attribute("accessGroup"), SvUDIDTools::kAccessGroup);
    EXPECT_EQ(fromBase64(item["data"].asString()), id);
}

TEST_F(DeviceIdentity, UnusableStoreIsSetAsideAndANewOneBegun) {
    const std::string damaged[] = {"{not json", "{\"items\":[{\"attributes\":7}]}", "[]",
                                   std::string("{\0\xff}", 4),
                                   "{\"items\":[]}" + std::string(2 * 1024 * 1024, ' ')};
    const std::string aside = storeFile() + ".unreadable";
    for (const std::string& content : damaged) {
        SCOPED_TRACE(content.substr(0, 40));
        std::filesystem::create_directories(dir_.path() + "/private");
        ASSERT_TRUE(writeBytes(storeFile(), content));
        takeFileNotices();
        log_.clear();
        SvUDIDTools tools(storeFile());
        const std::string fresh = tools.UDID();
        EXPECT_TRUE(isUuidText(fresh));
        EXPECT_TRUE(log_.contains("KeyChain Item query Error!!! Error code:-26275"));
        EXPECT_TRUE(log_.contains("Add KeyChain Item Success!!!"));
        EXPECT_EQ(SvUDIDTools(storeFile()).UDID(), fresh) << "a new store was begun";
        EXPECT_EQ(readBytes(aside), content) << "the old one kept byte for byte";
        EXPECT_EQ(takeFileNotices(), std::vector<std::string>{
                                         "The file " + storeFile() +
                                         " could not be read; it was set aside as " + aside + "."});
    }
}

TEST_F(DeviceIdentity, ChangesHoldTheStoreLock) {
    SvUDIDTools tools(storeFile());
    ASSERT_TRUE(tools.settUDIDToKeyChain("first"));
    auto holder = test::startHelperProcess({"--hold-lock", storeFile()});
    ASSERT_TRUE(holder->waitForReadyRead(60 * 1000));
    const bool updated = tools.settUDIDToKeyChain("second");
    holder->closeWriteChannel();
    EXPECT_TRUE(test::helperSucceeded(*holder));
    EXPECT_FALSE(updated) << "a change waits for the lock, then gives up";
    EXPECT_TRUE(log_.contains("Update KeyChain Item Error!!! Error Code:-36"));
    EXPECT_EQ(tools.getUDIDFromKeyChain(), std::string("first")) << "reads need no lock";
    EXPECT_TRUE(tools.settUDIDToKeyChain("second"));
    EXPECT_EQ(tools.getUDIDFromKeyChain(), std::string("second"));
}

TEST_F(DeviceIdentity, StoreWithoutReadPermissionGivesAFreshIdentifier) {
    const std::string first = SvUDIDTools(storeFile()).UDID();
    ASSERT_EQ(::chmod(storeFile().c_str(), 0), 0);
    if (!readBytes(storeFile()).empty())
        GTEST_SKIP() << "this process reads files without read permission (root); "
                        "support.unprivileged.DeviceIdentity runs it as an unprivileged user";
    log_.clear();
    const std::string fresh = SvUDIDTools(storeFile()).UDID();
    EXPECT_TRUE(isUuidText(fresh));
    EXPECT_NE(fresh, first);
    EXPECT_TRUE(log_.contains("KeyChain Item query Error!!! Error code:-36"));
    // A file made unreadable on purpose is not overwritten behind the user's back.
    EXPECT_TRUE(log_.contains("Add KeyChain Item Error!!! Error Code:-36"));
    ASSERT_EQ(::chmod(storeFile().c_str(), 0400), 0);
    EXPECT_EQ(SvUDIDTools(storeFile()).getUDIDFromKeyChain(), first);
}

// The store is an ordinary file of the user's: what it holds reaches the log line as printable
// text only, whatever was put there.
TEST_F(DeviceIdentity, StoredBytesReachTheLogPrintable) {
    SvUDIDTools tools(storeFile());
    ASSERT_TRUE(tools.settUDIDToKeyChain("\x1b[2J\x1b]8;;x\x07id\r\n\xe2\x80\xae"));
    log_.clear();
    ASSERT_TRUE(tools.getUDIDFromKeyChain().has_value());
    EXPECT_TRUE(log_.contains("KeyChain Item: \\x1b[2J\\x1b]8;;x\\x07id\\x0d\\x0a\\xe2\\x80\\xae"))
        << LogCapture::joined();
}

TEST_F(DeviceIdentity, EmptyStoredIdentifierIsReplaced) {
    SvUDIDTools tools(storeFile());
    ASSERT_TRUE(tools.settUDIDToKeyChain(""));
    EXPECT_EQ(tools.getUDIDFromKeyChain(), std::nullopt);
    const std::string id = tools.UDID();
    EXPECT_TRUE(isUuidText(id));
    EXPECT_TRUE(log_.contains("Update KeyChain Item Success!!!"));
    EXPECT_EQ(tools.getUDIDFromKeyChain(), id);
}

TEST_F(DeviceIdentity, StoreUpdateAndRemove) {
    SvUDIDTools tools(storeFile());
    EXPECT_FALSE(tools.updateUDIDInKeyChain("A")) << "nothing to update yet";
    ASSERT_TRUE(tools.settUDIDToKeyChain("first"));
    ASSERT_TRUE(tools.settUDIDToKeyChain("second"));  // an existing item is updated
    EXPECT_TRUE(log_.contains("Update KeyChain Item Success!!!"));
    EXPECT_EQ(tools.getUDIDFromKeyChain(), std::string("second"));

    EXPECT_TRUE(tools.removeUDIDFromKeyChain());
    EXPECT_TRUE(log_.contains("delete success!!!"));
    EXPECT_EQ(tools.getUDIDFromKeyChain(), std::nullopt);
    EXPECT_FALSE(tools.removeUDIDFromKeyChain());
    EXPECT_TRUE(log_.contains("delete UUID from KeyChain Error!!! Error code:-25300"));
}

TEST_F(DeviceIdentity, FailedUpdateIsReportedAsFailure) {
    SvUDIDTools tools(storeFile());
    ASSERT_TRUE(tools.settUDIDToKeyChain("first"));
    const std::string before = readBytes(storeFile());
    {
        test::FileSizeLimit limit(8);  // no room for the rewritten store
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(tools.settUDIDToKeyChain("second"));
    }
    EXPECT_TRUE(log_.contains("Update KeyChain Item Error!!! Error Code:-36"));
    EXPECT_EQ(readBytes(storeFile()), before);
    EXPECT_EQ(tools.getUDIDFromKeyChain(), std::string("first"));
}

TEST_F(DeviceIdentity, UnwritableStoreStillGivesAnIdentifier) {
    {
        test::FileSizeLimit limit(8);
        ASSERT_TRUE(limit.ok());
        SvUDIDTools tools(storeFile());
        EXPECT_TRUE(isUuidText(tools.UDID()));
    }
    EXPECT_TRUE(log_.contains("Add KeyChain Item Error!!! Error Code:-36"));
    EXPECT_EQ(modeOf(storeFile()), -1);
}

TEST(DeviceIdentityLocation, DefaultsToTheApplicationDataFolder) {
    SvUDIDTools tools;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(dataHome, nullptr);
    EXPECT_EQ(tools.storeFile(), std::string(dataHome) + "/tavex/TavexKeychain");
}

}  // namespace
}  // namespace tavex
