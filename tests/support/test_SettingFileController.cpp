#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "PrivateFiles.h"
#include "SettingFileController.h"
#include "SupportTestHelpers.h"

namespace tavex {
namespace {

using tavex::takeFileNotices;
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

TEST_F(SettingFile, UnreadableFileIsSetAsideWithOneNotice) {
    const QByteArray oversized = "TavexSignIn:=YES;\n" + QByteArray(2 * 1024 * 1024, 'x');
    struct Case {
        const char* name;
        QByteArray content;
        bool readFirst;  // found by a read, or first by the write
    };
    const Case cases[] = {
        {"invalid UTF-8, read", "TavexSignIn:=YES;\n\xff\xfe;\n", true},
        {"invalid UTF-8, write", "TavexSignIn:=YES;\n\xc3;\n", false},
        {"NUL bytes, read", QByteArray("TavexSignIn:=YES;\n\0\0\0;\n", 24), true},
        {"NUL bytes, write", QByteArray("a:=\0;\n", 6), false},
        {"over the size limit, read", oversized, true},
    };
    const QString aside = path() + ".unreadable";
    const QString notice =
        QString("The file %1 could not be read; it was set aside as %2.").arg(path(), aside);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        takeFileNotices();
        // An older set-aside file is replaced by the newer one.
        ASSERT_TRUE(writeBytes(aside, "older"));
        seed(c.content);
        if (c.readFirst) {
            EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::nullopt);
            EXPECT_FALSE(QFileInfo::exists(path()));
            EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::nullopt);
        }
        EXPECT_TRUE(settings_.writeParamInSettingFile("TavexRememberPass", "YES"));
        EXPECT_EQ(bytes(), "TavexRememberPass:=YES;\n");
        EXPECT_EQ(readBytes(aside), c.content) << "kept byte for byte";
        EXPECT_EQ(takeFileNotices(), QStringList{notice});
    }
}

TEST_F(SettingFile, DeleteSetsAnUnreadableFileAsideToo) {
    takeFileNotices();
    seed("TavexSignIn:=YES;\n\xff;\n");
    EXPECT_TRUE(settings_.deleteParamInSettingFile("TavexSignIn"));
    EXPECT_FALSE(QFileInfo::exists(path()));
    EXPECT_EQ(readBytes(path() + ".unreadable"), "TavexSignIn:=YES;\n\xff;\n");
    EXPECT_EQ(takeFileNotices().size(), 1);
}

TEST_F(SettingFile, FifoReadsAsAbsentWithoutWaitingAndIsNotReplaced) {
    ASSERT_EQ(::mkfifo(path().toLocal8Bit().constData(), 0600), 0);
    EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::nullopt);
    // Not a file of ours: a change is refused with the reason, and the FIFO stays.
    EXPECT_FALSE(settings_.deleteParamInSettingFile("TavexSignIn"));
    EXPECT_FALSE(settings_.writeParamInSettingFile("TavexSignIn", "NO"));
    EXPECT_TRUE(settings_.lastError().contains("not a regular file"))
        << settings_.lastError().toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat(path().toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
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
    const QString nul(QChar(u'\0'));
    const std::pair<QString, QString> cases[] = {
        {"a", "x;\nb:=injected"},
        {"", "v"},
        {"k:=", "v"},
        {"k;\nj", "v"},
        // A NUL would make the file read as binary, and so be set aside on the next read.
        {"a", "x" + nul},
        {"k" + nul, "v"},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_FALSE(settings_.writeParamInSettingFile(key, value));
        EXPECT_TRUE(settings_.lastError().startsWith(path()))
            << settings_.lastError().toStdString();
        // One bad record refuses the whole write.
        EXPECT_FALSE(settings_.writeParamsInSettingFile({{"b", "2"}, {key, value}}));
        EXPECT_EQ(bytes(), "a:=1;\n");
    }
    EXPECT_TRUE(settings_.writeParamInSettingFile("a", "2"));
    EXPECT_EQ(settings_.lastError(), QString()) << "a success clears the last error";
}

TEST_F(SettingFile, SeveralKeysInOneWriteKeepOrderAndPlace) {
    seed("TavexSignIn:=YES;\nTavexPass:=b2xk;\nTavexRememberPass:=YES;\n");
    EXPECT_TRUE(settings_.writeParamsInSettingFile(
        {{"TavexUrl", "MTAuMA=="}, {"TavexPass", "bmV3"}, {"TavexUsername", "YWxpY2U="}}));
    EXPECT_EQ(bytes(),
              "TavexSignIn:=YES;\nTavexPass:=bmV3;\nTavexRememberPass:=YES;\n"
              "TavexUrl:=MTAuMA==;\nTavexUsername:=YWxpY2U=;\n");
    // A key given twice ends with its last value, in the place of its first record.
    EXPECT_TRUE(
        settings_.writeParamsInSettingFile({{"New", "1"}, {"TavexSignIn", "NO"}, {"New", "2"}}));
    EXPECT_EQ(bytes(),
              "TavexSignIn:=NO;\nTavexPass:=bmV3;\nTavexRememberPass:=YES;\n"
              "TavexUrl:=MTAuMA==;\nTavexUsername:=YWxpY2U=;\nNew:=2;\n");
}

TEST_F(SettingFile, SeveralKeysAreWrittenAllOrNone) {
    const QByteArray original = "TavexUsername:=YWxpY2U=;\n";
    seed(original);
    {
        // Room for the lock and a short record but not for the long one: were the records
        // written one by one, the first would be in the file now.
        test::FileSizeLimit limit(512);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(settings_.writeParamsInSettingFile(
            {{"TavexSignIn", "YES"}, {"TavexPass", QString(4096, 'p')}}));
    }
    EXPECT_EQ(bytes(), original);
}

TEST_F(SettingFile, FailedWriteKeepsTheOldFile) {
    const QByteArray original = "TavexUsername:=YWxpY2U=;\n";
    seed(original);
    {
        // Room for the lock file but less than the new text: the write fails as on a full disk.
        test::FileSizeLimit limit(512);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(settings_.writeParamInSettingFile("TavexPass", QString(4096, 'p')));
    }
    EXPECT_EQ(settings_.lastError().toStdString(), (path() + ": File too large").toStdString());
    EXPECT_EQ(bytes(), original);
    // The lock file stays (it holds no lock once its holder lets go); nothing else does.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"TavexConfig", "TavexConfig.lock"}))
        << "no temporary file is left behind";
}

TEST_F(SettingFile, ReadOnlyFolderKeepsTheOldFile) {
    if (test::canWriteReadOnlyFolders(dir_.path()))
        GTEST_SKIP() << "this process writes into read-only folders (root); "
                        "support.unprivileged.SettingFile runs it as an unprivileged user";
    const QByteArray original = "TavexUsername:=YWxpY2U=;\n";
    seed(original);
    ASSERT_TRUE(QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const bool written = settings_.writeParamInSettingFile("TavexUsername", "Ym9i");
    QFile::setPermissions(dir_.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_FALSE(written);
    EXPECT_EQ(bytes(), original);
    EXPECT_TRUE(settings_.lastError().startsWith(path()));
    EXPECT_TRUE(settings_.lastError().endsWith(": Permission denied"))
        << settings_.lastError().toStdString();
}

TEST_F(SettingFile, EachFailedWriteNamesThePathAndTheReason) {
    const QByteArray original = "TavexUsername:=YWxpY2U=;\n";
    const QString tooLong = dir_.path() + "/" + QString(300, 'd');
    std::unique_ptr<QProcess> holder;
    qint64 holderPid = 0;
    struct Case {
        const char* name;
        QString folder;                   // the settings folder
        std::function<bool()> arrange;    // false: cannot be arranged here, skip
        std::function<QString()> reason;  // what lastError ends with
        std::function<void()> restore;
    };
    const Case cases[] = {
        {"a directory in its place", dir_.path(),
         [&] { return QFile::remove(path()) && QDir().mkpath(path() + "/inside"); },
         [] { return QString("Is a directory"); },
         [&] {
             EXPECT_TRUE(QFileInfo(path() + "/inside").isDir()) << "left as it was";
             QDir(path()).removeRecursively();
         }},
        {"a file name too long", tooLong, [] { return true; },
         [] { return QString("File name too long"); }, [] {}},
        {"a file it may not read", dir_.path(),
         [&] { return ::geteuid() != 0 && QFile::setPermissions(path(), QFileDevice::WriteOwner); },
         [] { return QString("Permission denied"); },
         [&] { QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner); }},
        {"locked by another process", dir_.path(),
         [&] {
             holder = test::startHelperProcess({"--hold-lock", path()});
             holderPid = holder->processId();
             return holder->waitForReadyRead(60 * 1000) && holder->readAll() == "locked\n";
         },
         [&] { return QString("locked by another process (pid %1)").arg(holderPid); },
         [&] {
             holder->closeWriteChannel();
             EXPECT_TRUE(test::helperSucceeded(*holder));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(original);
        if (!c.arrange()) {
            c.restore();
            continue;
        }
        SettingFileController settings(c.folder);
        const bool written = settings.writeParamInSettingFile("TavexUsername", "Ym9i");
        const QString error = settings.lastError();
        c.restore();
        EXPECT_FALSE(written);
        EXPECT_TRUE(error.startsWith(c.folder)) << error.toStdString();
        EXPECT_TRUE(error.endsWith(": " + c.reason())) << error.toStdString();
        if (c.folder == dir_.path() && QFileInfo(path()).isFile()) {
            EXPECT_EQ(bytes(), original);
        }
    }
    EXPECT_FALSE(QFileInfo::exists(tooLong));
}

TEST_F(SettingFile, TwoProcessesWritingAtOnceLoseNoUpdate) {
    seed("Before:=kept;\n");
    const QString writes = "200";
    auto first = test::startHelperProcess({"--settings-writer", dir_.path(), "First", writes});
    auto second = test::startHelperProcess({"--settings-writer", dir_.path(), "Second", writes});
    // Each helper's exit code says that every one of its writes returned true.
    EXPECT_TRUE(test::helperSucceeded(*first)) << first->readAllStandardError().toStdString();
    EXPECT_TRUE(test::helperSucceeded(*second)) << second->readAllStandardError().toStdString();
    EXPECT_EQ(settings_.readParamInSettingFile("Before"), QString("kept"));
    EXPECT_EQ(settings_.readParamInSettingFile("First"), QString("199"));
    EXPECT_EQ(settings_.readParamInSettingFile("Second"), QString("199"));
}

// A lock dies with its holder: what a killed process (or an older version's lock file, with its
// process id and a ".rmlock" beside it) left behind holds nothing, and a write goes ahead at
// once instead of waiting for it to age. A live holder is waited for, within the bound, and named.
TEST_F(SettingFile, ALockDiesWithItsHolder) {
    const QString lockPath = path() + ".lock";
    const struct {
        const char* name;
        std::function<void()> leave;
    } cases[] = {
        {"a process killed while holding it",
         [&] {
             auto dead = test::startHelperProcess({"--lock-and-die", path()});
             ASSERT_TRUE(test::helperSucceeded(*dead));
         }},
        {"an older version's lock file naming a live process, and its .rmlock",
         [&] {
             ASSERT_TRUE(writeBytes(
                 lockPath, QByteArray::number(QCoreApplication::applicationPid()) + "\ntavex\nhost\n"));
             ASSERT_TRUE(writeBytes(path() + ".rmlock", "1\n"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        ASSERT_TRUE(QFileInfo::exists(lockPath));
        QElapsedTimer took;
        took.start();
        EXPECT_TRUE(settings_.writeParamInSettingFile("TavexSignIn", c.name))
            << settings_.lastError().toStdString();
        // Far below the wait for a live holder: nothing was waited for (a bound against a
        // hang, not a speed check).
        EXPECT_LT(took.elapsed(), kPrivateFileLockWaitMs / 2);
        EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), QString(c.name));
    }

    // A live holder: the write waits for it, then gives up and names it.
    auto holder = test::startHelperProcess({"--hold-lock", path()});
    ASSERT_TRUE(holder->waitForReadyRead(60 * 1000));
    EXPECT_FALSE(settings_.writeParamInSettingFile("TavexSignIn", "NO"));
    EXPECT_TRUE(settings_.lastError().contains(
        QStringLiteral("(pid %1)").arg(holder->processId())))
        << settings_.lastError().toStdString();
    holder->closeWriteChannel();
    EXPECT_TRUE(test::helperSucceeded(*holder));
    EXPECT_TRUE(settings_.writeParamInSettingFile("TavexSignIn", "NO"));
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
