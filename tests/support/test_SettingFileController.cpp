#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "SettingFileController.h"
#include "SupportTestHelpers.h"

namespace tavex {
namespace {

using test::modeOf;
using test::readBytes;
using test::writeBytes;

class SettingFile : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString path() const { return settings_.filePath(); }
    void seed(const QByteArray& bytes) { ASSERT_TRUE(writeBytes(path(), bytes)); }
    QByteArray bytes() const { return readBytes(path()); }

    QTemporaryDir dir_;
    SettingFileController settings_{dir_.path()};
};

TEST_F(SettingFile, AppendsNewKeysAndReplacesValuesInPlace) {
    // Neighbours with non-ASCII text and a record before and after the one that changes.
    seed("TavexSignIn:=YES;\nTavexPass:=b2xk;\nNote:=\xe5\xaf\x86\xe7\xa0\x81;\n");
    EXPECT_TRUE(settings_.writeParamInSettingFile("TavexPass", "bmV3LWxvbmdlcg=="));
    EXPECT_EQ(bytes(),
              "TavexSignIn:=YES;\nTavexPass:=bmV3LWxvbmdlcg==;\nNote:=\xe5\xaf\x86\xe7\xa0\x81;\n");
    EXPECT_TRUE(settings_.writeParamInSettingFile("TavexUrl", "MTAuMA=="));
    EXPECT_EQ(bytes(),
              "TavexSignIn:=YES;\nTavexPass:=bmV3LWxvbmdlcg==;\nNote:=\xe5\xaf\x86\xe7\xa0\x81;\n"
              "TavexUrl:=MTAuMA==;\n");
    EXPECT_EQ(settings_.readParamInSettingFile("TavexPass"), QString("bmV3LWxvbmdlcg=="));
    EXPECT_EQ(settings_.readParamInSettingFile("Note"), QString::fromUtf8("密码"));
    EXPECT_EQ(settings_.readParamInSettingFile("Absent"), std::nullopt);
}

TEST_F(SettingFile, FirstWriteCreatesOwnerOnlyFileAndFolder) {
    SettingFileController nested(dir_.path() + "/a/b");
    EXPECT_TRUE(nested.writeParamInSettingFile("TavexRememberPass", "NO"));
    EXPECT_EQ(readBytes(nested.filePath()), "TavexRememberPass:=NO;\n");
    EXPECT_EQ(modeOf(nested.filePath()), 0600);
    EXPECT_EQ(modeOf(dir_.path() + "/a/b"), 0700);

    // A file someone left readable by others is rewritten owner-only.
    seed("k:=v;\n");
    ASSERT_TRUE(QFile::setPermissions(
        path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    EXPECT_TRUE(settings_.writeParamInSettingFile("k", "w"));
    EXPECT_EQ(modeOf(path()), 0600);
}

TEST_F(SettingFile, EmptyValueReadsAsAbsentAndKeepsItsRecord) {
    EXPECT_TRUE(settings_.writeParamInSettingFile("TavexUrl", ""));
    EXPECT_EQ(bytes(), "TavexUrl:=;\n");
    EXPECT_EQ(settings_.readParamInSettingFile("TavexUrl"), std::nullopt);
    settings_.deleteParamInSettingFile("TavexUrl");
    EXPECT_EQ(bytes(), "TavexUrl:=;\n");
    EXPECT_TRUE(settings_.writeParamInSettingFile("TavexUrl", "Z3c="));
    EXPECT_EQ(bytes(), "TavexUrl:=Z3c=;\n");
}

TEST_F(SettingFile, ReadingWithoutAFileCreatesNothing) {
    SettingFileController missing(dir_.path() + "/not-yet");
    EXPECT_EQ(missing.readParamInSettingFile("TavexUsername"), std::nullopt);
    missing.deleteParamInSettingFile("TavexUsername");
    EXPECT_FALSE(QFileInfo::exists(dir_.path() + "/not-yet"));
    EXPECT_EQ(settings_.readParamInSettingFile("TavexUsername"), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(path()));
}

TEST_F(SettingFile, DeleteRemovesExactlyOneRecord) {
    const QByteArray original = "a:=1;\nb:=22;\nc:=;\nd:=4;\n";
    struct Case {
        const char* key;
        QByteArray after;
    };
    const Case cases[] = {
        {"b", "a:=1;\nc:=;\nd:=4;\n"},
        {"d", "a:=1;\nb:=22;\nc:=;\n"},
        {"c", original},  // empty value: left alone
        {"x", original},  // absent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        seed(original);
        settings_.deleteParamInSettingFile(c.key);
        EXPECT_EQ(bytes(), c.after);
    }
}

TEST_F(SettingFile, ShorterKeyMatchesTheFirstRecordEndingWithIt) {
    seed("TavexPass:=long;\nPass:=short;\n");
    EXPECT_EQ(settings_.readParamInSettingFile("Pass"), QString("long"));
    EXPECT_EQ(settings_.readParamInSettingFile("TavexPass"), QString("long"));
    SettingFileController::Range key, value{7, 7};
    SettingFileController::getTheRangesByKey("TavexPass:=long;\n", "Pass", key, value);
    EXPECT_EQ(key.location, 5);
    EXPECT_EQ(key.length, 6);
    EXPECT_EQ(value.location, 11);
    EXPECT_EQ(value.length, 4);
    SettingFileController::getTheRangesByKey("TavexPass:=long;\n", "Other", key, value);
    EXPECT_EQ(key.length, 0);
    EXPECT_EQ(value.location, 11);  // untouched when the key is missing
}

TEST_F(SettingFile, RecordCutShortRunsToTheEnd) {
    seed("a:=1;\nb:=tail");
    EXPECT_EQ(settings_.readParamInSettingFile("b"), QString("tail"));

    // Appending must not run the new record into the unterminated value.
    EXPECT_TRUE(settings_.writeParamInSettingFile("c", "3"));
    EXPECT_EQ(bytes(), "a:=1;\nb:=tail;\nc:=3;\n");
    EXPECT_EQ(settings_.readParamInSettingFile("b"), QString("tail"));

    seed("a:=1;\nb:=tail");
    EXPECT_TRUE(settings_.writeParamInSettingFile("b", "new"));
    EXPECT_EQ(bytes(), "a:=1;\nb:=new;\n");

    seed("a:=1;\nb:=tail");
    settings_.deleteParamInSettingFile("b");
    EXPECT_EQ(bytes(), "a:=1;\n");
}

TEST_F(SettingFile, UndecodableFileReadsAsAbsentAndIsReplacedOnWrite) {
    seed("TavexSignIn:=YES;\n\xff\xfe;\n");
    EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::nullopt);
    settings_.deleteParamInSettingFile("TavexSignIn");
    EXPECT_EQ(bytes(), "TavexSignIn:=YES;\n\xff\xfe;\n");
    EXPECT_TRUE(settings_.writeParamInSettingFile("TavexRememberPass", "YES"));
    EXPECT_EQ(bytes(), "TavexRememberPass:=YES;\n");
}

TEST_F(SettingFile, OversizedFileOrFifoReadsAsAbsentWithoutWaiting) {
    seed("TavexSignIn:=YES;\n" + QByteArray(2 * 1024 * 1024, 'x'));
    EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::nullopt);

    ASSERT_TRUE(QFile::remove(path()));
    ASSERT_EQ(::mkfifo(path().toLocal8Bit().constData(), 0600), 0);
    EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::nullopt);
    settings_.deleteParamInSettingFile("TavexSignIn");
    // The FIFO is replaced by a regular file holding the new record.
    EXPECT_TRUE(settings_.writeParamInSettingFile("TavexSignIn", "NO"));
    EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), QString("NO"));
}

TEST_F(SettingFile, ByteOrderMarkSurvivesARewrite) {
    seed(
        "\xef\xbb\xbf"
        "a:=1;\n");
    EXPECT_TRUE(settings_.writeParamInSettingFile("a", "2"));
    EXPECT_EQ(bytes(),
              "\xef\xbb\xbf"
              "a:=2;\n");
}

TEST_F(SettingFile, TextsThatWouldBreakTheFormatAreRefused) {
    seed("a:=1;\n");
    const std::pair<QString, QString> cases[] = {
        {"a", "x;\nb:=injected"},
        {"", "v"},
        {"k:=", "v"},
        {"k;\nj", "v"},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_FALSE(settings_.writeParamInSettingFile(key, value));
        EXPECT_EQ(bytes(), "a:=1;\n");
    }
}

TEST_F(SettingFile, FailedWriteKeepsTheOldFile) {
    const QByteArray original = "TavexUsername:=YWxpY2U=;\n";
    seed(original);
    {
        // Room for less than the new text: the write fails as on a full disk.
        test::FileSizeLimit limit(static_cast<rlim_t>(original.size()));
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(settings_.writeParamInSettingFile("TavexPass", "cGFzc3dvcmQ="));
    }
    EXPECT_EQ(bytes(), original);
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"TavexConfig"})
        << "no temporary file is left behind";
}

TEST_F(SettingFile, ReadOnlyFolderKeepsTheOldFile) {
    if (test::canWriteReadOnlyFolders(dir_.path()))
        GTEST_SKIP() << "this process writes into read-only folders (root); the full-disk case "
                        "covers a failed write";
    const QByteArray original = "TavexUsername:=YWxpY2U=;\n";
    seed(original);
    ASSERT_TRUE(QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const bool written = settings_.writeParamInSettingFile("TavexUsername", "Ym9i");
    QFile::setPermissions(dir_.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_FALSE(written);
    EXPECT_EQ(bytes(), original);
}

TEST(SettingFileLocation, DefaultsToTheApplicationDataFolder) {
    const QString expected = qEnvironmentVariable("XDG_DATA_HOME") + "/tavex";
    ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), expected)
        << "the test main points XDG_DATA_HOME at a temporary folder";
    SettingFileController settings;
    EXPECT_EQ(settings.filePath(), expected + "/TavexConfig");
    EXPECT_TRUE(settings.writeParamInSettingFile("TavexSignIn", "NO"));
    EXPECT_EQ(modeOf(expected), 0700);
    EXPECT_EQ(settings.readParamInSettingFile("TavexSignIn"), QString("NO"));
}

}  // namespace
}  // namespace tavex
