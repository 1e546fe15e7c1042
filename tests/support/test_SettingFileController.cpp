#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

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
    std::string path() const { return settings_.filePath(); }
    void seed(const std::string& bytes) { ASSERT_TRUE(writeBytes(path(), bytes)); }
    std::string bytes() const { return readBytes(path()); }

    test::TempDir dir_;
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
    EXPECT_EQ(settings_.readParamInSettingFile("TavexPass"), std::string("bmV3LWxvbmdlcg=="));
    EXPECT_EQ(settings_.readParamInSettingFile("Note"), std::string("密码"));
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
    ASSERT_EQ(::chmod(path().c_str(), 0604), 0);
    EXPECT_TRUE(settings_.writeParamInSettingFile("k", "w"));
    EXPECT_EQ(modeOf(path()), 0600);
}

// Reads of one command are answered from one reading of the file, but never from a reading that
// another writer has since made stale, however soon after it the write comes.
TEST_F(SettingFile, AReadSeesEveryOtherWritersChange) {
    seed("TavexSignIn:=YES;\n");
    EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::string("YES"));
    const SettingFileController other(dir_.path());
    for (const char* value : {"NO", "YES", "NO"}) {
        ASSERT_TRUE(other.writeParamInSettingFile("TavexSignIn", value));
        EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::string(value));
    }
    // Written in place by hand (same inode, same size): its change time tells, once the clock
    // has moved past the last write's.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::string("NO"));
    seed("TavexSignIn:=OK;\n");
    EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::string("OK"));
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
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/not-yet"));
    EXPECT_EQ(settings_.readParamInSettingFile("TavexUsername"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(SettingFile, DeleteRemovesExactlyOneRecord) {
    const std::string original = "a:=1;\nb:=22;\nc:=;\nd:=4;\n";
    struct Case {
        const char* key;
        std::string after;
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
    EXPECT_EQ(settings_.readParamInSettingFile("Pass"), std::string("long"));
    EXPECT_EQ(settings_.readParamInSettingFile("TavexPass"), std::string("long"));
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
    EXPECT_EQ(settings_.readParamInSettingFile("b"), std::string("tail"));

    // Appending must not run the new record into the unterminated value.
    EXPECT_TRUE(settings_.writeParamInSettingFile("c", "3"));
    EXPECT_EQ(bytes(), "a:=1;\nb:=tail;\nc:=3;\n");
    EXPECT_EQ(settings_.readParamInSettingFile("b"), std::string("tail"));

    seed("a:=1;\nb:=tail");
    EXPECT_TRUE(settings_.writeParamInSettingFile("b", "new"));
    EXPECT_EQ(bytes(), "a:=1;\nb:=new;\n");

    seed("a:=1;\nb:=tail");
    settings_.deleteParamInSettingFile("b");
    EXPECT_EQ(bytes(), "a:=1;\n");
}

TEST_F(SettingFile, UnreadableFileIsSetAsideWithOneNotice) {
    const std::string oversized = "TavexSignIn:=YES;\n" + std::string(2 * 1024 * 1024, 'x');
    struct Case {
        const char* name;
        std::string content;
        bool readFirst;  // found by a read, or first by the write
    };
    const Case cases[] = {
        {"invalid UTF-8, read", "TavexSignIn:=YES;\n\xff\xfe;\n", true},
        {"invalid UTF-8, write", "TavexSignIn:=YES;\n\xc3;\n", false},
        {"NUL bytes, read", std::string("TavexSignIn:=YES;\n\0\0\0;\n", 24), true},
        {"NUL bytes, write", std::string("a:=\0;\n", 6), false},
        {"over the size limit, read", oversized, true},
    };
    const std::string aside = path() + ".unreadable";
    const std::string notice =
        "The file " + path() + " could not be read; it was set aside as " + aside + ".";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        takeFileNotices();
        // An older set-aside file is replaced by the newer one.
        ASSERT_TRUE(writeBytes(aside, "older"));
        seed(c.content);
        if (c.readFirst) {
            EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::nullopt);
            EXPECT_FALSE(std::filesystem::exists(path()));
            EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::nullopt);
        }
        EXPECT_TRUE(settings_.writeParamInSettingFile("TavexRememberPass", "YES"));
        EXPECT_EQ(bytes(), "TavexRememberPass:=YES;\n");
        EXPECT_EQ(readBytes(aside), c.content) << "kept byte for byte";
        EXPECT_EQ(takeFileNotices(), std::vector<std::string>{notice});
    }
}

TEST_F(SettingFile, DeleteSetsAnUnreadableFileAsideToo) {
    takeFileNotices();
    seed("TavexSignIn:=YES;\n\xff;\n");
    EXPECT_TRUE(settings_.deleteParamInSettingFile("TavexSignIn"));
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(readBytes(path() + ".unreadable"), "TavexSignIn:=YES;\n\xff;\n");
    EXPECT_EQ(takeFileNotices().size(), 1);
}

TEST_F(SettingFile, FifoReadsAsAbsentWithoutWaitingAndIsNotReplaced) {
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::nullopt);
    // Not a file of ours: a change is refused with the reason, and the FIFO stays.
    EXPECT_FALSE(settings_.deleteParamInSettingFile("TavexSignIn"));
    EXPECT_FALSE(settings_.writeParamInSettingFile("TavexSignIn", "NO"));
    EXPECT_TRUE(test::contains(settings_.lastError(), "not a regular file"))
        << settings_.lastError();
    struct stat st {};
    ASSERT_EQ(::lstat(path().c_str(), &st), 0);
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
    const std::string nul(1, '\0');
    const std::pair<std::string, std::string> cases[] = {
        {"a", "x;\nb:=injected"},
        {"", "v"},
        {"k:=", "v"},
        {"k;\nj", "v"},
        // A NUL would make the file read as binary, and so be set aside on the next read.
        {"a", "x" + nul},
        {"k" + nul, "v"},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(settings_.writeParamInSettingFile(key, value));
        EXPECT_TRUE(settings_.lastError().starts_with(path())) << settings_.lastError();
        // One bad record refuses the whole write.
        EXPECT_FALSE(settings_.writeParamsInSettingFile({{"b", "2"}, {key, value}}));
        EXPECT_EQ(bytes(), "a:=1;\n");
    }
    EXPECT_TRUE(settings_.writeParamInSettingFile("a", "2"));
    EXPECT_EQ(settings_.lastError(), std::string()) << "a success clears the last error";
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
    const std::string original = "TavexUsername:=YWxpY2U=;\n";
    seed(original);
    {
        // Room for the lock and a short record but not for the long one: were the records
        // written one by one, the first would be in the file now.
        test::FileSizeLimit limit(512);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(settings_.writeParamsInSettingFile(
            {{"TavexSignIn", "YES"}, {"TavexPass", std::string(4096, 'p')}}));
    }
    EXPECT_EQ(bytes(), original);
}

TEST_F(SettingFile, FailedWriteKeepsTheOldFile) {
    const std::string original = "TavexUsername:=YWxpY2U=;\n";
    seed(original);
    {
        // Room for the lock file but less than the new text: the write fails as on a full disk.
        test::FileSizeLimit limit(512);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(settings_.writeParamInSettingFile("TavexPass", std::string(4096, 'p')));
    }
    EXPECT_EQ(settings_.lastError(), path() + ": File too large");
    EXPECT_EQ(bytes(), original);
    // The lock file stays (it holds no lock once its holder lets go); nothing else does.
    EXPECT_EQ(test::filesIn(dir_.path()),
              (std::vector<std::string>{"TavexConfig", "TavexConfig.lock"}))
        << "no temporary file is left behind";
}

TEST_F(SettingFile, ReadOnlyFolderKeepsTheOldFile) {
    if (test::canWriteReadOnlyFolders(dir_.path()))
        GTEST_SKIP() << "this process writes into read-only folders (root); "
                        "support.unprivileged.SettingFile runs it as an unprivileged user";
    const std::string original = "TavexUsername:=YWxpY2U=;\n";
    seed(original);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0500), 0);
    const bool written = settings_.writeParamInSettingFile("TavexUsername", "Ym9i");
    ::chmod(dir_.path().c_str(), 0700);
    EXPECT_FALSE(written);
    EXPECT_EQ(bytes(), original);
    EXPECT_TRUE(settings_.lastError().starts_with(path()));
    EXPECT_TRUE(settings_.lastError().ends_with(": Permission denied")) << settings_.lastError();
}

TEST_F(SettingFile, EachFailedWriteNamesThePathAndTheReason) {
    const std::string original = "TavexUsername:=YWxpY2U=;\n";
    const std::string tooLong = dir_.path() + "/" + std::string(300, 'd');
    std::unique_ptr<test::HelperProcess> holder;
    pid_t holderPid = 0;
    struct Case {
        const char* name;
        std::string folder;                   // the settings folder
        std::function<bool()> arrange;        // false: cannot be arranged here, skip
        std::function<std::string()> reason;  // what lastError ends with
        std::function<void()> restore;
    };
    const Case cases[] = {
        {"a directory in its place", dir_.path(),
         [&] {
             return std::filesystem::remove(path()) &&
                    std::filesystem::create_directories(path() + "/inside");
         },
         [] { return std::string("Is a directory"); },
         [&] {
             EXPECT_TRUE(std::filesystem::is_directory(path() + "/inside")) << "left as it was";
             std::filesystem::remove_all(path());
         }},
        {"a file name too long", tooLong, [] { return true; },
         [] { return std::string("File name too long"); }, [] {}},
        {"a file it may not read", dir_.path(),
         [&] { return ::geteuid() != 0 && ::chmod(path().c_str(), 0200) == 0; },
         [] { return std::string("Permission denied"); }, [&] { ::chmod(path().c_str(), 0600); }},
        {"locked by another process", dir_.path(),
         [&] {
             holder = test::startHelperProcess({"--hold-lock", path()});
             holderPid = holder->processId();
             return holder->waitForReadyRead(60 * 1000) && holder->readAll() == "locked\n";
         },
         [&] { return "locked by another process (pid " + std::to_string(holderPid) + ")"; },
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
        const std::string error = settings.lastError();
        c.restore();
        EXPECT_FALSE(written);
        EXPECT_TRUE(error.starts_with(c.folder)) << error;
        EXPECT_TRUE(error.ends_with(": " + c.reason())) << error;
        if (c.folder == dir_.path() && std::filesystem::is_regular_file(path())) {
            EXPECT_EQ(bytes(), original);
        }
    }
    EXPECT_FALSE(modeOf(tooLong) >= 0);
}

TEST_F(SettingFile, TwoProcessesWritingAtOnceLoseNoUpdate) {
    seed("Before:=kept;\n");
    const std::string writes = "200";
    auto first = test::startHelperProcess({"--settings-writer", dir_.path(), "First", writes});
    auto second = test::startHelperProcess({"--settings-writer", dir_.path(), "Second", writes});
    // Each helper's exit code says that every one of its writes returned true.
    EXPECT_TRUE(test::helperSucceeded(*first)) << first->readAllStandardError();
    EXPECT_TRUE(test::helperSucceeded(*second)) << second->readAllStandardError();
    EXPECT_EQ(settings_.readParamInSettingFile("Before"), std::string("kept"));
    EXPECT_EQ(settings_.readParamInSettingFile("First"), std::string("199"));
    EXPECT_EQ(settings_.readParamInSettingFile("Second"), std::string("199"));
}

// A lock dies with its holder: what a killed process (or an older version's lock file, with its
// process id and a ".rmlock" beside it) left behind holds nothing, and a write goes ahead at
// once instead of waiting for it to age. A live holder is waited for, within the bound, and named.
TEST_F(SettingFile, ALockDiesWithItsHolder) {
    const std::string lockPath = path() + ".lock";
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
             ASSERT_TRUE(writeBytes(lockPath, std::to_string(::getpid()) + "\ntavex\nhost\n"));
             ASSERT_TRUE(writeBytes(path() + ".rmlock", "1\n"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        ASSERT_TRUE(std::filesystem::exists(lockPath));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(settings_.writeParamInSettingFile("TavexSignIn", c.name))
            << settings_.lastError();
        // Far below the wait for a live holder: nothing was waited for (a bound against a
        // hang, not a speed check).
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count(),
                  kPrivateFileLockWaitMs / 2);
        EXPECT_EQ(settings_.readParamInSettingFile("TavexSignIn"), std::string(c.name));
    }

    // A live holder: the write waits for it, then gives up and names it.
    auto holder = test::startHelperProcess({"--hold-lock", path()});
    ASSERT_TRUE(holder->waitForReadyRead(60 * 1000));
    EXPECT_FALSE(settings_.writeParamInSettingFile("TavexSignIn", "NO"));
    EXPECT_NE(settings_.lastError().find("(pid " + std::to_string(holder->processId()) + ")"),
              std::string::npos)
        << settings_.lastError();
    holder->closeWriteChannel();
    EXPECT_TRUE(test::helperSucceeded(*holder));
    EXPECT_TRUE(settings_.writeParamInSettingFile("TavexSignIn", "NO"));
}

TEST(SettingFileLocation, DefaultsToTheApplicationDataFolder) {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(dataHome, nullptr) << "the test main points XDG_DATA_HOME at a temporary folder";
    const std::string expected = std::string(dataHome) + "/tavex";
    SettingFileController settings;
    EXPECT_EQ(settings.filePath(), expected + "/TavexConfig");
    EXPECT_TRUE(settings.writeParamInSettingFile("TavexSignIn", "NO"));
    EXPECT_EQ(modeOf(expected), 0700);
    EXPECT_EQ(settings.readParamInSettingFile("TavexSignIn"), std::string("NO"));
}

}  // namespace
}  // namespace tavex
