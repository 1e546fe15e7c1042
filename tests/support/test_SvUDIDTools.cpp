#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "PrivateFiles.h"
#include "SupportTestHelpers.h"
#include "SvUDIDTools.h"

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
        previous_ = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static QStringList& lines() {
        static QStringList captured;
        return captured;
    }
    bool contains(const QString& line) const { return lines().contains(line); }
    void clear() { lines().clear(); }

  private:
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& message) {
        if (context.category && QByteArray(context.category) == "tavex.udid") lines() << message;
    }
    QtMessageHandler previous_ = nullptr;
};

bool isUuidText(const QString& text) {
    static const QRegularExpression uuid(
        "^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    return uuid.match(text).hasMatch();
}

class DeviceIdentity : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString storeFile() const { return dir_.path() + "/private/TavexKeychain"; }

    QTemporaryDir dir_;
    LogCapture log_;
};

TEST_F(DeviceIdentity, MadeOnceAndReadBackOnLaterStarts) {
    QString first;
    {
        SvUDIDTools tools(storeFile());
        first = tools.UDID();
    }
    EXPECT_TRUE(isUuidText(first)) << first.toStdString();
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
        const QString store = dir_.path() + QString("/race%1/TavexKeychain").arg(round);
        auto first = test::startHelperProcess({"--udid", store});
        auto second = test::startHelperProcess({"--udid", store});
        ASSERT_TRUE(test::helperSucceeded(*first));
        ASSERT_TRUE(test::helperSucceeded(*second));
        const QString a = QString::fromUtf8(first->readAllStandardOutput()).trimmed();
        const QString b = QString::fromUtf8(second->readAllStandardOutput()).trimmed();
        EXPECT_TRUE(isUuidText(a)) << a.toStdString();
        EXPECT_EQ(a, b);
        EXPECT_EQ(SvUDIDTools(store).UDID(), a);
    }
}

TEST_F(DeviceIdentity, StoredItemCarriesItsAttributes) {
    SvUDIDTools tools(storeFile());
    const QString id = tools.UDID();
    const QJsonDocument doc = QJsonDocument::fromJson(readBytes(storeFile()));
    const QJsonArray items = doc.object().value("items").toArray();
    ASSERT_EQ(items.size(), 1);
    const QJsonObject item = items[0].toObject();
    const QJsonObject attributes = item.value("attributes").toObject();
    auto attribute = [&](const char* name) {
        return QByteArray::fromBase64(attributes.value(name).toString().toLatin1());
    };
    EXPECT_EQ(attribute("class"), "genp");
    EXPECT_EQ(attribute("description"), "UUID");
    EXPECT_EQ(attribute("generic"), "UUID");
    EXPECT_TRUE(attributes.contains("account"));
    EXPECT_EQ(attribute("account"), "");
    EXPECT_TRUE(attributes.contains("label"));
    EXPECT_EQ(attribute("accessGroup"), SvUDIDTools::kAccessGroup);
    EXPECT_EQ(QByteArray::fromBase64(item.value("data").toString().toLatin1()), id.toUtf8());
}

TEST_F(DeviceIdentity, UnusableStoreIsSetAsideAndANewOneBegun) {
    const QByteArray damaged[] = {"{not json", "{\"items\":[{\"attributes\":7}]}", "[]",
                                  QByteArray("{\0\xff}", 4),
                                  "{\"items\":[]}" + QByteArray(2 * 1024 * 1024, ' ')};
    const QString aside = storeFile() + ".unreadable";
    for (const QByteArray& content : damaged) {
        SCOPED_TRACE(content.left(40).toStdString());
        ASSERT_TRUE(QDir().mkpath(dir_.path() + "/private"));
        ASSERT_TRUE(writeBytes(storeFile(), content));
        takeFileNotices();
        log_.clear();
        SvUDIDTools tools(storeFile());
        const QString fresh = tools.UDID();
        EXPECT_TRUE(isUuidText(fresh));
        EXPECT_TRUE(log_.contains("KeyChain Item query Error!!! Error code:-26275"));
        EXPECT_TRUE(log_.contains("Add KeyChain Item Success!!!"));
        EXPECT_EQ(SvUDIDTools(storeFile()).UDID(), fresh) << "a new store was begun";
        EXPECT_EQ(readBytes(aside), content) << "the old one kept byte for byte";
        EXPECT_EQ(takeFileNotices(),
                  QStringList{QString("The file %1 could not be read; it was set aside as %2.")
                                  .arg(storeFile(), aside)});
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
    EXPECT_EQ(tools.getUDIDFromKeyChain(), QString("first")) << "reads need no lock";
    EXPECT_TRUE(tools.settUDIDToKeyChain("second"));
    EXPECT_EQ(tools.getUDIDFromKeyChain(), QString("second"));
}

TEST_F(DeviceIdentity, StoreWithoutReadPermissionGivesAFreshIdentifier) {
    const QString first = SvUDIDTools(storeFile()).UDID();
    ASSERT_TRUE(QFile::setPermissions(storeFile(), QFileDevice::Permissions()));
    if (!readBytes(storeFile()).isEmpty())
        GTEST_SKIP() << "this process reads files without read permission (root); "
                        "support.unprivileged.DeviceIdentity runs it as an unprivileged user";
    log_.clear();
    const QString fresh = SvUDIDTools(storeFile()).UDID();
    EXPECT_TRUE(isUuidText(fresh));
    EXPECT_NE(fresh, first);
    EXPECT_TRUE(log_.contains("KeyChain Item query Error!!! Error code:-36"));
    // A file made unreadable on purpose is not overwritten behind the user's back.
    EXPECT_TRUE(log_.contains("Add KeyChain Item Error!!! Error Code:-36"));
    ASSERT_TRUE(QFile::setPermissions(storeFile(), QFileDevice::ReadOwner));
    EXPECT_EQ(SvUDIDTools(storeFile()).getUDIDFromKeyChain(), first);
}

// The store is an ordinary file of the user's: what it holds reaches the log line as printable
// text only, whatever was put there.
TEST_F(DeviceIdentity, StoredBytesReachTheLogPrintable) {
    SvUDIDTools tools(storeFile());
    ASSERT_TRUE(
        tools.settUDIDToKeyChain(QString::fromUtf8("\x1b[2J\x1b]8;;x\x07id\r\n\xe2\x80\xae")));
    log_.clear();
    ASSERT_TRUE(tools.getUDIDFromKeyChain().has_value());
    EXPECT_TRUE(log_.contains("KeyChain Item: \\x1b[2J\\x1b]8;;x\\x07id\\x0d\\x0a\\xe2\\x80\\xae"))
        << LogCapture::lines().join('|').toStdString();
}

TEST_F(DeviceIdentity, EmptyStoredIdentifierIsReplaced) {
    SvUDIDTools tools(storeFile());
    ASSERT_TRUE(tools.settUDIDToKeyChain(""));
    EXPECT_EQ(tools.getUDIDFromKeyChain(), std::nullopt);
    const QString id = tools.UDID();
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
    EXPECT_EQ(tools.getUDIDFromKeyChain(), QString("second"));

    EXPECT_TRUE(tools.removeUDIDFromKeyChain());
    EXPECT_TRUE(log_.contains("delete success!!!"));
    EXPECT_EQ(tools.getUDIDFromKeyChain(), std::nullopt);
    EXPECT_FALSE(tools.removeUDIDFromKeyChain());
    EXPECT_TRUE(log_.contains("delete UUID from KeyChain Error!!! Error code:-25300"));
}

TEST_F(DeviceIdentity, FailedUpdateIsReportedAsFailure) {
    SvUDIDTools tools(storeFile());
    ASSERT_TRUE(tools.settUDIDToKeyChain("first"));
    const QByteArray before = readBytes(storeFile());
    {
        test::FileSizeLimit limit(8);  // no room for the rewritten store
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(tools.settUDIDToKeyChain("second"));
    }
    EXPECT_TRUE(log_.contains("Update KeyChain Item Error!!! Error Code:-36"));
    EXPECT_EQ(readBytes(storeFile()), before);
    EXPECT_EQ(tools.getUDIDFromKeyChain(), QString("first"));
}

TEST_F(DeviceIdentity, UnwritableStoreStillGivesAnIdentifier) {
    {
        test::FileSizeLimit limit(8);
        ASSERT_TRUE(limit.ok());
        SvUDIDTools tools(storeFile());
        EXPECT_TRUE(isUuidText(tools.UDID()));
    }
    EXPECT_TRUE(log_.contains("Add KeyChain Item Error!!! Error Code:-36"));
    EXPECT_FALSE(QFileInfo::exists(storeFile()));
}

TEST(DeviceIdentityLocation, DefaultsToTheApplicationDataFolder) {
    SvUDIDTools tools;
    EXPECT_EQ(tools.storeFile(),
              QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/TavexKeychain");
    EXPECT_TRUE(tools.storeFile().startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
}

}  // namespace
}  // namespace tavex
