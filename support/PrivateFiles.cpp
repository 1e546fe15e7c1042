#include "PrivateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "DataFolder.h"
#include "Localization.h"
#include "Log.h"

namespace tavex {

namespace {

constexpr const char* kLog = "tavex.files";

std::string tr(const char* text) {
    return translate("PrivateFiles", text);
}

// Fills `error` with "<path>: <reason>" and gives false, so failure paths stay one line each.
bool fail(std::string* error, const std::string& path, const std::string& reason) {
    if (error) *error = path + ": " + reason;
    return false;
}

// Owner-only for a regular file of ours that others may read or write; the owner's own read and
// write bits stay as they are (a file made read-only stays so).
void tightenOpenFile(int fd, const struct stat& st, const std::string& path) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07177) == 0) return;
    if (::fchmod(fd, st.st_mode & 0600) != 0)
        logWarning(kLog, "cannot narrow the mode of " + path + ": " + systemError(errno));
}

bool isAsciiLetterOrDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct NoticeBoard {
    std::mutex mutex;
    std::vector<std::string> notices;
    std::vector<std::string> refused;  // paths already told as not ours
};

NoticeBoard& noticeBoard() {
    static NoticeBoard board;
    return board;
}

// Why what stands at a path is not a file of ours to use, or empty when it is one.
std::string notOursReason(const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return tr("it is a symbolic link, and links are not followed for the client's own files");
    if (!S_ISREG(st.st_mode)) return tr("it is not a regular file");
    if (st.st_uid != ::geteuid())
        return arg(tr("it belongs to another user (uid %1), not to this one"),
                   {std::to_string(st.st_uid)});
    return std::string();
}

// "<path>: <reason>" into `error`, and once per process to the notices with what to do.
void refuseNotOurs(const std::string& path, const std::string& reason, std::string* error) {
    if (error) *error = path + ": " + reason;
    logWarning(kLog, path + ": " + reason + "; not used");
    NoticeBoard& board = noticeBoard();
    const std::lock_guard locker(board.mutex);
    if (std::find(board.refused.begin(), board.refused.end(), path) != board.refused.end()) return;
    board.refused.push_back(path);
    board.notices.push_back(arg(tr("The file %1 is not used: %2. Remove it (or put a regular "
                                   "file of your own in its place) and try again."),
                                {path, reason}));
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Writes all of `bytes`; false with errno set on a failure (a short count on a full disk comes
// back as the error the next write gives).
bool writeAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int openOwnFile(const std::string& path, int flags, unsigned mode, std::string* error,
                bool* missing) {
    if (missing) *missing = false;
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) {
        const int reason = errno;
        if (reason == ENOENT || reason == ENOTDIR) {
            if (missing) *missing = true;
            fail(error, path, systemError(reason));
            return -1;
        }
        // O_NOFOLLOW's refusal of a link reads "too many levels of symbolic links": say what
        // it is instead.
        struct stat st {};
        if (reason == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            refuseNotOurs(path, notOursReason(st), error);
        else
            fail(error, path, systemError(reason));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail(error, path, systemError(errno));
        ::close(fd);
        return -1;
    }
    // A folder in the file's place is no trap, only in the way: the system's words for it.
    if (S_ISDIR(st.st_mode)) {
        fail(error, path, systemError(EISDIR));
        ::close(fd);
        return -1;
    }
    if (const std::string reason = notOursReason(st); !reason.empty()) {
        refuseNotOurs(path, reason, error);
        ::close(fd);
        return -1;
    }
    // Blocking again for the caller's reads and writes (a regular file never blocks anyway).
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

std::string applicationDataFile(const std::string& name) {
    const std::string folder = applicationDataFolder();
    if (folder.empty()) return std::string();
    return folder + "/" + name;
}

bool ensurePrivateDirectory(const std::string& directory, std::string* error) {
    if (directory.empty()) return fail(error, directory, tr("no folder to keep the file in"));
    const std::string absolute =
        directory[0] == '/' ? cleanPath(directory) : parentFolder(directory + "/x");
    if (isDirectory(absolute)) {
        tightenPrivateDirectory(absolute);
        return true;
    }
    if (exists(absolute)) return fail(error, absolute, systemError(ENOTDIR));
    // The missing ancestors, outermost first; plain mkdir calls so that a failure has its errno.
    std::vector<std::string> missing;
    for (std::string current = absolute; !exists(current);) {
        missing.insert(missing.begin(), current);
        const std::string parent = parentFolder(current);
        if (parent == current) break;
        current = parent;
    }
    for (size_t i = 0; i < missing.size(); ++i) {
        // Mode 0700 set on creation, so the folder is never open to others for a moment;
        // ancestors made on the way get 0755 at most (the umask only takes bits away), never a
        // folder where others could swap the data folder for their own.
        const mode_t mode = i + 1 == missing.size() ? 0700 : 0755;
        if (::mkdir(missing[i].c_str(), mode) != 0 && errno != EEXIST)
            return fail(error, missing[i], systemError(errno));
    }
    if (!isDirectory(absolute)) return fail(error, absolute, systemError(ENOTDIR));
    // Made by someone else meanwhile (EEXIST), perhaps with a wider mode.
    tightenPrivateDirectory(absolute);
    return true;
}

void tightenPrivateFile(const std::string& path) {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) tightenOpenFile(fd, st, path);
    ::close(fd);
}

void tightenPrivateDirectory(const std::string& directory) {
    if (directory.empty()) return;
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // The sticky bit marks a folder shared on purpose (/tmp): never ours to close.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & S_ISVTX) == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        logWarning(kLog, "cannot narrow the mode of " + directory + ": " + systemError(errno));
    }
    ::close(fd);
}

std::optional<std::string> readPrivateFile(const std::string& path, PrivateFileRead* outcome,
                                           std::string* error) {
    PrivateFileRead ignored = PrivateFileRead::Missing;
    PrivateFileRead& result = outcome ? *outcome : ignored;
    result = PrivateFileRead::Missing;
    if (path.empty()) return std::nullopt;
    bool missing = false;
    const int fd = openOwnFile(path, O_RDONLY, 0, error, &missing);
    if (fd < 0) {
        if (missing) {
            if (error) error->clear();
            return std::nullopt;
        }
        result = PrivateFileRead::Failed;
        return std::nullopt;
    }
    struct stat st {};
    ::fstat(fd, &st);
    tightenOpenFile(fd, st, path);
    tightenPrivateDirectory(parentFolder(path));
    const auto tooLarge = [&] {
        result = PrivateFileRead::TooLarge;
        fail(error, path, arg(tr("larger than %1 bytes"), {std::to_string(kMaxPrivateFileSize)}));
        ::close(fd);
        return std::nullopt;
    };
    if (st.st_size > kMaxPrivateFileSize) return tooLarge();
    // Read to the end rather than to the size seen, so a file that grew since is read on (up
    // to the limit) rather than cut short; one byte past the limit tells it is too large.
    std::string bytes;
    bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (static_cast<int64_t>(bytes.size()) > kMaxPrivateFileSize) return tooLarge();
            bytes.resize(std::min<size_t>(bytes.size() + 64 * 1024,
                                          static_cast<size_t>(kMaxPrivateFileSize) + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int reason = errno;
            ::close(fd);
            result = PrivateFileRead::Failed;
            fail(error, path, systemError(reason));
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (static_cast<int64_t>(done) > kMaxPrivateFileSize) {
        result = PrivateFileRead::TooLarge;
        fail(error, path, arg(tr("larger than %1 bytes"), {std::to_string(kMaxPrivateFileSize)}));
        return std::nullopt;
    }
    bytes.resize(done);
    result = PrivateFileRead::Read;
    return bytes;
}

bool writePrivateFile(const std::string& path, const std::string& bytes, std::string* error) {
    if (path.empty()) return fail(error, path, tr("no folder to keep the file in"));
    if (!ensurePrivateDirectory(parentFolder(path), error)) return false;
    // Only a regular file of ours (or none) may be replaced; rename(2) would replace a link or
    // another user's file as readily. The folder is ours and closed to others, so nobody else
    // can put a link there between this look and the rename.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(error, path, systemError(EISDIR));
        if (const std::string reason = notOursReason(st); !reason.empty()) {
            refuseNotOurs(path, reason, error);
            return false;
        }
    }
    // mkostemp makes the file with mode 0600, whatever the umask.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return fail(error, path, systemError(errno));
    // On any failure the temporary file goes and the old file stays as it was: a half-written
    // file is worse than a failed write.
    const auto abandon = [&](int reason) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(error, path, systemError(reason));
    };
    if (!writeAll(fd, bytes.data(), bytes.size())) return abandon(errno);
    // On the disk before the rename, so a crash leaves the old file or the new one whole.
    if (::fdatasync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int reason = errno;
        ::unlink(temporary.c_str());
        return fail(error, path, systemError(reason));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int reason = errno;
        ::unlink(temporary.c_str());
        return fail(error, path, systemError(reason));
    }
    return true;
}

PrivateFileLock::~PrivateFileLock() {
    // Closing the descriptor drops the flock.
    if (fd_ >= 0) ::close(fd_);
}

int openPrivateLockFile(const std::string& lockPath, std::string* error) {
    if (lockPath.empty()) {
        fail(error, lockPath, tr("no folder to keep the file in"));
        return -1;
    }
    // Non-blocking, so a FIFO put in its place cannot hold the open; never through a symlink.
    const int fd =
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(error, lockPath, systemError(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(error, lockPath, tr("not a regular file"));
        return -1;
    }
    // Made by an older version with the umask's mode, or copied in.
    tightenOpenFile(fd, st, lockPath);
    return fd;
}

std::unique_ptr<PrivateFileLock> lockPrivateFile(const std::string& path, std::string* error,
                                                 int waitMs) {
    if (path.empty()) {
        fail(error, path, tr("no folder to keep the file in"));
        return nullptr;
    }
    const std::string lockPath = path + ".lock";
    const int fd = openPrivateLockFile(lockPath, error);
    if (fd < 0) return nullptr;
    // Polled rather than a blocking flock, so that the wait has its bound; short pauses, so a
    // waiter behind a busy writer (the keep-alive, a loop of commands) does not miss every gap.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::max(0, waitMs));
    std::chrono::milliseconds pause(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        const int reason = errno;
        if (reason == EINTR) continue;
        const Clock::time_point now = Clock::now();
        if (reason != EWOULDBLOCK || now >= deadline) {
            // The holder wrote its process id into the file when it took the lock.
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            ::close(fd);
            if (reason != EWOULDBLOCK) {
                fail(error, lockPath, systemError(reason));
            } else {
                const long long pid = n > 0 ? std::atoll(text) : 0;
                fail(error, path,
                     pid > 0 ? arg(tr("locked by another process (pid %1)"), {std::to_string(pid)})
                             : tr("locked by another process"));
            }
            return nullptr;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    // Who holds it, for a writer that gives up waiting; the lock does not depend on it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
        logDebug(kLog, "cannot note the holder in " + lockPath);
    return std::make_unique<PrivateFileLock>(fd);
}

int removeStaleTemporaryFiles(const std::string& path) {
    if (path.empty()) return 0;
    const std::string folder = parentFolder(path);
    const std::string prefix = baseName(path) + ".";
    // The atomic write's temporary files: the target's name, a dot and mkstemp's six
    // characters for "XXXXXX".
    constexpr size_t kRandomPart = 6;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    const time_t now = ::time(nullptr);
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) continue;
        if (!std::all_of(name.begin() + static_cast<ptrdiff_t>(prefix.size()), name.end(),
                         isAsciiLetterOrDigit))
            continue;
        const std::string file = folder + "/" + std::string(name);
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            now - st.st_mtime < kStaleTemporaryFileSeconds)
            continue;
        if (::unlink(file.c_str()) == 0)
            ++removed;
        else
            logWarning(kLog, "cannot remove the left-behind " + file + ": " + systemError(errno));
    }
    ::closedir(dir);
    return removed;
}

bool setAsideUnreadableFile(const std::string& path) {
    if (path.empty()) return false;
    const std::string aside = path + ".unreadable";
    // rename(2) replaces an older file of that name in one step.
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        logWarning(kLog, "cannot set aside " + path + ": " + systemError(errno));
        return false;
    }
    const std::string notice =
        arg(tr("The file %1 could not be read; it was set aside as %2."), {path, aside});
    NoticeBoard& board = noticeBoard();
    const std::lock_guard locker(board.mutex);
    board.notices.push_back(notice);
    return true;
}

std::vector<std::string> takeFileNotices() {
    NoticeBoard& board = noticeBoard();
    const std::lock_guard locker(board.mutex);
    return std::exchange(board.notices, {});
}

}  // namespace tavex
