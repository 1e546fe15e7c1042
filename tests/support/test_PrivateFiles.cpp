// Modes and leftovers of the application's own files: what others may see of the secrets kept
// there, and what an interrupted write leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "DataFolder.h"
#include "PrivateFiles.h"
#include "SecureItemStore.h"
#include "SettingFileController.h"
#include "SupportTestHelpers.h"
#include "SvUDIDTools.h"
#include "UpdateManager.h"

namespace tavex {
namespace {

using test::modeOf;
using test::readBytes;
using test::writeBytes;

const char* native(const std::string& path) {
    return path.c_str();
}

// Sets the umask for the life of the object.
class Umask {
  public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t saved_;
};

// Dates a file back, as a temporary file of a write killed a while ago would be.
bool age(const std::string& path, int seconds) {
    struct timeval times[2] = {};
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    return ::lutimes(native(path), times) == 0;
}

class PrivateFiles : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    std::string folder() const { return dir_.path() + "/tavex"; }
    std::string file(const std::string& name) const { return folder() + "/" + name; }

    test::TempDir dir_;
};

// A secret-bearing file found open to others is narrowed on the first read, not only on the next
// write, and so is the data folder.
TEST_F(PrivateFiles, AReadNarrowsFilesAndTheFolderToOwnerOnly) {
    const struct {
        const char* name;
        int folderMode;
        int fileMode;
        int expected;
        std::function<void(const std::string&)> read;  // gets the data folder
    } cases[] = {
        {"TavexConfig", 0755, 0644, 0600,
         [](const std::string& f) { SettingFileController(f).readParamInSettingFile("k"); }},
        {"TavexConfig", 0777, 0666, 0600,
         [](const std::string& f) { SettingFileController(f).readParamInSettingFile("k"); }},
        // The owner's own bits stay: a file made read-only stays read-only.
        {"TavexConfig", 0750, 0444, 0400,
         [](const std::string& f) { SettingFileController(f).readParamInSettingFile("k"); }},
        {"TavexKeychain", 0755, 0644, 0600,
         [](const std::string& f) { SvUDIDTools(f + "/TavexKeychain").getUDIDFromKeyChain(); }},
        {"TavexKeychain", 0711, 0666, 0600,
         [](const std::string& f) { SvUDIDTools(f + "/TavexKeychain").getUDIDFromKeyChain(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.fileMode));
        std::filesystem::remove_all(folder());
        // Real content, made by the code itself, then widened as an older version or a copy
        // would leave it.
        if (std::string(c.name) == "TavexConfig")
            ASSERT_TRUE(SettingFileController(folder()).writeParamInSettingFile("k", "v"));
        else
            ASSERT_FALSE(SvUDIDTools(file(c.name)).UDID().empty());
        ASSERT_EQ(::chmod(native(file(c.name)), c.fileMode), 0);
        ASSERT_EQ(::chmod(native(folder()), c.folderMode), 0);
        c.read(folder());
        EXPECT_EQ(modeOf(file(c.name)), c.expected);
        EXPECT_EQ(modeOf(folder()), 0700);
    }
}

// What stands in the place of one of our files without being a regular file of ours (a link to
// a file elsewhere, a FIFO, another user's file) is neither followed, nor narrowed, nor written,
// nor replaced, by a read or a write of any of the files; the write says why, and the user is
// told once.
TEST_F(PrivateFiles, WhatIsNotARegularFileOfOursIsNeitherFollowedNorReplaced) {
    struct Placement {
        const char* what;
        const char* reason;  // in the error and the notice
        bool needsRoot;      // only the superuser can give a file away
    };
    const Placement placements[] = {
        {"a link to a file elsewhere", "symbolic link", false},
        {"a FIFO", "not a regular file", false},
        {"another user's file", "belongs to another user", true},
    };
    struct File {
        const char* name;  // in the data folder
        // Reads, then writes; gives the write's error (empty when it claims success).
        std::function<std::string(const std::string& folder)> readAndWrite;
    };
    const File files[] = {
        {"TavexConfig",
         [](const std::string& f) {
             SettingFileController settings(f);
             EXPECT_EQ(settings.readParamInSettingFile("TavexSignIn"), std::nullopt);
             return settings.writeParamInSettingFile("TavexSignIn", "YES") ? std::string()
                                                                           : settings.lastError();
         }},
        {"TavexKeychain",
         [](const std::string& f) {
             SecureItemStore store(f + "/TavexKeychain");
             SecureItemStore::Attributes query{{SecureItemStore::kAccount, "a"}};
             EXPECT_NE(store.copyMatching(query, false, nullptr), SecureItemStore::kSuccess);
             return store.add({query, "x"}) == SecureItemStore::kSuccess
                        ? std::string()
                        : store.path() + " not written";
         }},
        {"Documents/UpdateVersion/UpdateVersionInfo.plist",
         [](const std::string& f) {
             UpdateManager::Config config;
             config.documentsDir = f + "/Documents";
             config.companionInstalled = [] { return false; };
             UpdateManager manager(config, {});  // no exchange is run: no loop needed
             EXPECT_FALSE(manager.isBanned("2.0"));
             std::string error;
             return manager.setUpdateVersionInfoBanned("2.0", &error) ? std::string() : error;
         }},
    };
    int n = 0;
    for (const Placement& p : placements) {
        if (p.needsRoot && ::geteuid() != 0) continue;
        for (const File& f : files) {
            SCOPED_TRACE(std::string(p.what) + " as " + f.name);
            const std::string folder = dir_.path() + "/data" + std::to_string(++n);
            const std::string path = folder + "/" + f.name;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            const std::string target = dir_.path() + "/elsewhere" + std::to_string(n);
            ASSERT_TRUE(writeBytes(target, "not the client's"));
            ASSERT_EQ(::chmod(native(target), 0644), 0);
            if (test::contains(p.what, "link")) {
                ASSERT_EQ(::symlink(native(target), native(path)), 0);
            } else if (test::contains(p.what, "FIFO")) {
                ASSERT_EQ(::mkfifo(native(path), 0600), 0);
            } else {
                ASSERT_TRUE(writeBytes(path, "not the client's"));
                ASSERT_EQ(::chmod(native(path), 0644), 0);
                ASSERT_EQ(::chown(native(path), 65534, 65534), 0);
            }
            struct stat before {};
            ASSERT_EQ(::lstat(native(path), &before), 0);
            takeFileNotices();

            const std::string error = f.readAndWrite(folder);
            EXPECT_TRUE(test::contains(error, path)) << error;
            struct stat after {};
            ASSERT_EQ(::lstat(native(path), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(readBytes(target), "not the client's");
            EXPECT_EQ(modeOf(target), 0644);
            EXPECT_EQ(modeOf(path + ".unreadable"), -1);
            const std::vector<std::string> notices = takeFileNotices();
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_TRUE(test::contains(notices[0], path) && test::contains(notices[0], p.reason))
                << notices[0];
        }
    }
}

TEST_F(PrivateFiles, TheLockFileIsOwnerOnlyWhateverTheUmask) {
    ASSERT_TRUE(ensurePrivateDirectory(folder()));
    const Umask open(0);  // a lock file made with the umask alone would be 0666
    const auto lock = lockPrivateFile(file("TavexConfig"));
    ASSERT_TRUE(lock);
    EXPECT_EQ(modeOf(file("TavexConfig.lock")), 0600);
}

// Under umask 000 a plain mkpath makes every missing folder writable by everyone, so another
// user could swap the data folder for one of their own.
TEST_F(PrivateFiles, MissingParentsAreNeverOpenToOthersUnderUmask000) {
    const Umask open(0);
    const std::string data = dir_.path() + "/home/.local/share/tavex";
    SettingFileController settings(data);
    ASSERT_TRUE(settings.writeParamInSettingFile("k", "v")) << settings.lastError();
    EXPECT_EQ(modeOf(data), 0700);
    EXPECT_EQ(modeOf(settings.filePath()), 0600);
    for (std::string made = parentFolder(data); made != dir_.path(); made = parentFolder(made)) {
        SCOPED_TRACE(made);
        ASSERT_NE(modeOf(made), -1);
        EXPECT_EQ(modeOf(made) & 022, 0);
    }
}

TEST_F(PrivateFiles, ExistingFoldersAreNarrowedOnlyWhenOursAndNotShared) {
    ASSERT_EQ(::mkdir(native(folder()), 0777), 0);
    ASSERT_EQ(::chmod(native(folder()), 0777), 0);
    EXPECT_TRUE(ensurePrivateDirectory(folder()));
    EXPECT_EQ(modeOf(folder()), 0700);
    // A folder shared on purpose, as /tmp is, is left alone.
    const std::string shared = dir_.path() + "/shared";
    ASSERT_EQ(::mkdir(native(shared), 0700), 0);
    ASSERT_EQ(::chmod(native(shared), 01777), 0);
    EXPECT_TRUE(ensurePrivateDirectory(shared));
    EXPECT_EQ(modeOf(shared), 01777);
}

// A write killed between making its temporary copy and renaming it leaves the copy, holding the
// coded password, beside the file: the next write removes such copies, and nothing else.
TEST_F(PrivateFiles, TheNextWriteRemovesTemporaryFilesLeftByAKilledWrite) {
    SettingFileController settings(folder());
    ASSERT_TRUE(settings.writeParamInSettingFile("TavexPass", "first"));
    const struct {
        const char* name;
        int ageSeconds;
        bool removed;
    } cases[] = {
        {"TavexConfig.AbCdEf", 60, true},
        {"TavexConfig.a1B2c3", 3600, true},
        {"TavexConfig.QwErTy", 0, false},  // too fresh to be sure
        {"TavexConfig.AbCdE", 60, false},
        {"TavexConfig.AbCdEfG", 60, false},
        {"TavexConfig.Ab-dEf", 60, false},
        {"TavexConfigXAbCdEf", 60, false},
        {"TavexConfig.unreadable", 60, false},
        {"TavexKeychain.AbCdEf", 60, false},  // another file's: left for its own writes
        {"Notes.AbCdEf", 60, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(writeBytes(file(c.name), "TavexPass:=c2VjcmV0;\n")) << c.name;
        ASSERT_TRUE(age(file(c.name), c.ageSeconds));
    }
    // Not regular files of ours: a folder and a link with the right shape stay.
    ASSERT_TRUE(std::filesystem::create_directories(file("TavexConfig.DirDir")));
    ASSERT_TRUE(age(file("TavexConfig.DirDir"), 60));
    ASSERT_TRUE(writeBytes(dir_.path() + "/target", "keep"));
    ASSERT_EQ(::symlink(native(dir_.path() + "/target"), native(file("TavexConfig.LinkAb"))), 0);
    ASSERT_TRUE(age(file("TavexConfig.LinkAb"), 60));

    ASSERT_TRUE(settings.writeParamInSettingFile("TavexPass", "second"));
    for (const auto& c : cases) EXPECT_EQ(modeOf(file(c.name)) >= 0, !c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(file("TavexConfig.DirDir")));
    EXPECT_TRUE(std::filesystem::is_symlink(file("TavexConfig.LinkAb")));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/target"));
    EXPECT_EQ(settings.readParamInSettingFile("TavexPass"), std::string("second"));
}

// The shape is the one the atomic write gives its temporary file (mkstemp's "XXXXXX" after the
// target's name and a dot). The identity store's writes clear their own in the same way.
TEST_F(PrivateFiles, TemporaryFilesNamedAsTheWriterNamesThemAreRecognised) {
    ASSERT_TRUE(ensurePrivateDirectory(folder()));
    std::string left = file("TavexKeychain") + ".XXXXXX";
    const int fd = ::mkstemp(left.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(age(left, 60));
    ASSERT_FALSE(SvUDIDTools(file("TavexKeychain")).UDID().empty());
    EXPECT_EQ(modeOf(left), -1) << left;
}

}  // namespace
}  // namespace tavex
