// Modes and leftovers of the application's own files: what others may see of the secrets kept
// there, and what an interrupted write leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <functional>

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

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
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
bool age(const QString& path, int seconds) {
    struct timeval times[2] = {};
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    return ::lutimes(native(path).constData(), times) == 0;
}

class PrivateFiles : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString folder() const { return dir_.path() + "/tavex"; }
    QString file(const QString& name) const { return folder() + "/" + name; }

    QTemporaryDir dir_;
};

// A secret-bearing file found open to others is narrowed on the first read, not only on the next
// write, and so is the data folder.
TEST_F(PrivateFiles, AReadNarrowsFilesAndTheFolderToOwnerOnly) {
    const struct {
        const char* name;
        int folderMode;
        int fileMode;
        int expected;
        std::function<void(const QString&)> read;  // gets the data folder
    } cases[] = {
        {"TavexConfig", 0755, 0644, 0600,
         [](const QString& f) { SettingFileController(f).readParamInSettingFile("k"); }},
        {"TavexConfig", 0777, 0666, 0600,
         [](const QString& f) { SettingFileController(f).readParamInSettingFile("k"); }},
        // The owner's own bits stay: a file made read-only stays read-only.
        {"TavexConfig", 0750, 0444, 0400,
         [](const QString& f) { SettingFileController(f).readParamInSettingFile("k"); }},
        {"TavexKeychain", 0755, 0644, 0600,
         [](const QString& f) { SvUDIDTools(f + "/TavexKeychain").getUDIDFromKeyChain(); }},
        {"TavexKeychain", 0711, 0666, 0600,
         [](const QString& f) { SvUDIDTools(f + "/TavexKeychain").getUDIDFromKeyChain(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.fileMode));
        QDir(folder()).removeRecursively();
        // Real content, made by the code itself, then widened as an older version or a copy
        // would leave it.
        if (QString(c.name) == "TavexConfig")
            ASSERT_TRUE(SettingFileController(folder()).writeParamInSettingFile("k", "v"));
        else
            ASSERT_FALSE(SvUDIDTools(file(c.name)).UDID().isEmpty());
        ASSERT_EQ(::chmod(native(file(c.name)).constData(), c.fileMode), 0);
        ASSERT_EQ(::chmod(native(folder()).constData(), c.folderMode), 0);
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
        std::function<QString(const QString& folder)> readAndWrite;
    };
    const File files[] = {
        {"TavexConfig",
         [](const QString& f) {
             SettingFileController settings(f);
             EXPECT_EQ(settings.readParamInSettingFile("TavexSignIn"), std::nullopt);
             return settings.writeParamInSettingFile("TavexSignIn", "YES") ? QString()
                                                                           : settings.lastError();
         }},
        {"TavexKeychain",
         [](const QString& f) {
             SecureItemStore store(f + "/TavexKeychain");
             SecureItemStore::Attributes query{{SecureItemStore::kAccount, "a"}};
             EXPECT_NE(store.copyMatching(query, false, nullptr), SecureItemStore::kSuccess);
             return store.add({query, "x"}) == SecureItemStore::kSuccess
                        ? QString()
                        : QStringLiteral("%1 not written").arg(store.path());
         }},
        {"Documents/UpdateVersion/UpdateVersionInfo.plist",
         [](const QString& f) {
             UpdateManager::Config config;
             config.documentsDir = f + "/Documents";
             config.companionInstalled = [] { return false; };
             UpdateManager manager(config);
             EXPECT_FALSE(manager.isBanned("2.0"));
             QString error;
             return manager.setUpdateVersionInfoBanned("2.0", &error) ? QString() : error;
         }},
    };
    int n = 0;
    for (const Placement& p : placements) {
        if (p.needsRoot && ::geteuid() != 0) continue;
        for (const File& f : files) {
            SCOPED_TRACE(std::string(p.what) + " as " + f.name);
            const QString folder = dir_.path() + "/data" + QString::number(++n);
            const QString path = folder + "/" + f.name;
            ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
            const QString target = dir_.path() + "/elsewhere" + QString::number(n);
            ASSERT_TRUE(writeBytes(target, "not the client's"));
            ASSERT_EQ(::chmod(native(target).constData(), 0644), 0);
            if (QString(p.what).contains("link")) {
                ASSERT_EQ(::symlink(native(target).constData(), native(path).constData()), 0);
            } else if (QString(p.what).contains("FIFO")) {
                ASSERT_EQ(::mkfifo(native(path).constData(), 0600), 0);
            } else {
                ASSERT_TRUE(writeBytes(path, "not the client's"));
                ASSERT_EQ(::chmod(native(path).constData(), 0644), 0);
                ASSERT_EQ(::chown(native(path).constData(), 65534, 65534), 0);
            }
            struct stat before {};
            ASSERT_EQ(::lstat(native(path).constData(), &before), 0);
            takeFileNotices();

            const QString error = f.readAndWrite(folder);
            EXPECT_TRUE(error.contains(path)) << error.toStdString();
            struct stat after {};
            ASSERT_EQ(::lstat(native(path).constData(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(readBytes(target), "not the client's");
            EXPECT_EQ(modeOf(target), 0644);
            EXPECT_FALSE(QFileInfo::exists(path + ".unreadable"));
            const QStringList notices = takeFileNotices();
            ASSERT_EQ(notices.size(), 1) << notices.join('\n').toStdString();
            EXPECT_TRUE(notices[0].contains(path) && notices[0].contains(p.reason))
                << notices[0].toStdString();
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
    const QString data = dir_.path() + "/home/.local/share/tavex";
    SettingFileController settings(data);
    ASSERT_TRUE(settings.writeParamInSettingFile("k", "v")) << settings.lastError().toStdString();
    EXPECT_EQ(modeOf(data), 0700);
    EXPECT_EQ(modeOf(settings.filePath()), 0600);
    for (QString made = QFileInfo(data).absolutePath(); made != dir_.path();
         made = QFileInfo(made).absolutePath()) {
        SCOPED_TRACE(made.toStdString());
        ASSERT_NE(modeOf(made), -1);
        EXPECT_EQ(modeOf(made) & 022, 0);
    }
}

TEST_F(PrivateFiles, ExistingFoldersAreNarrowedOnlyWhenOursAndNotShared) {
    ASSERT_EQ(::mkdir(native(folder()).constData(), 0777), 0);
    ASSERT_EQ(::chmod(native(folder()).constData(), 0777), 0);
    EXPECT_TRUE(ensurePrivateDirectory(folder()));
    EXPECT_EQ(modeOf(folder()), 0700);
    // A folder shared on purpose, as /tmp is, is left alone.
    const QString shared = dir_.path() + "/shared";
    ASSERT_EQ(::mkdir(native(shared).constData(), 0700), 0);
    ASSERT_EQ(::chmod(native(shared).constData(), 01777), 0);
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
    ASSERT_TRUE(QDir().mkpath(file("TavexConfig.DirDir")));
    ASSERT_TRUE(age(file("TavexConfig.DirDir"), 60));
    ASSERT_TRUE(writeBytes(dir_.path() + "/target", "keep"));
    ASSERT_EQ(::symlink(native(dir_.path() + "/target").constData(),
                        native(file("TavexConfig.LinkAb")).constData()),
              0);
    ASSERT_TRUE(age(file("TavexConfig.LinkAb"), 60));

    ASSERT_TRUE(settings.writeParamInSettingFile("TavexPass", "second"));
    for (const auto& c : cases) EXPECT_EQ(QFileInfo::exists(file(c.name)), !c.removed) << c.name;
    EXPECT_TRUE(QFileInfo(file("TavexConfig.DirDir")).isDir());
    EXPECT_TRUE(QFileInfo(file("TavexConfig.LinkAb")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(dir_.path() + "/target"));
    EXPECT_EQ(settings.readParamInSettingFile("TavexPass"), QString("second"));
}

// The shape is the one Qt gives the temporary file of an atomic write (where the system cannot
// make it unnamed): the target's name, a dot and six characters. The identity store's writes
// clear their own in the same way.
TEST_F(PrivateFiles, TemporaryFilesNamedAsQtNamesThemAreRecognised) {
    ASSERT_TRUE(ensurePrivateDirectory(folder()));
    QString left;
    {
        QTemporaryFile temporary(file("TavexKeychain"));
        temporary.setAutoRemove(false);
        ASSERT_TRUE(temporary.open());
        left = temporary.fileName();
    }
    ASSERT_TRUE(QFileInfo(left).fileName().startsWith("TavexKeychain.")) << left.toStdString();
    ASSERT_TRUE(age(left, 60));
    ASSERT_FALSE(SvUDIDTools(file("TavexKeychain")).UDID().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(left)) << left.toStdString();
}

}  // namespace
}  // namespace tavex
