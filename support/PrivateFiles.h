// Whole-file reads and atomic whole-file writes for the application's own small files, which
// hold credentials and the device identifier: owner-only modes throughout. Several processes
// (the keep-alive, one-shot commands, the window) change these files at once, so every
// read-modify-write holds the file's lock (lockPrivateFile).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavex {

// Files larger than this are not ours; reading treats them as unreadable.
constexpr int64_t kMaxPrivateFileSize = 1024 * 1024;

// How long a writer waits for another process's lock before giving up. Writes hold the lock for
// milliseconds, and a lock whose holder died is gone with it (the kernel drops it), so only a live
// writer is ever waited for.
constexpr int kPrivateFileLockWaitMs = 5000;

// `name` in the per-user application data folder (applicationDataFolder(): XDG_DATA_HOME when
// absolute, else ~/.local/share, ending in the application name the front set), or empty when
// there is no such folder (no home directory): never a path at the file system's root.
std::string applicationDataFile(const std::string& name);

// Creates `directory` (and missing parents) if needed; a directory made here gets mode 0700, and
// missing parents at most 0755 whatever the umask (under umask 000 a plain mkpath would make
// them writable by everyone). An existing `directory` of ours that others may enter is narrowed
// to 0700. True when the directory exists afterwards; otherwise `error` gets the folder and the
// reason.
bool ensurePrivateDirectory(const std::string& directory, std::string* error = nullptr);

// Narrows a file of ours (owned by this user) that others may read or write to owner-only
// (0644 becomes 0600); best effort, anything else is left alone.
void tightenPrivateFile(const std::string& path);
// The same for a folder of ours: 0755 becomes 0700. Folders that are not ours and shared ones
// with the sticky bit (such as /tmp) are never changed.
void tightenPrivateDirectory(const std::string& directory);

// Opens a file of ours with open(2)'s `flags` (and `mode` when it creates one): never through a
// symbolic link in its place, never blocking on a FIFO, and only when what is there is a regular
// file owned by this user. The descriptor, or -1: `missing` then tells whether nothing was there
// (ENOENT), and `error` gets "<path>: <reason>". A file refused as not ours is also told once
// per process through the notices (takeFileNotices()).
int openOwnFile(const std::string& path, int flags, unsigned mode = 0600,
                std::string* error = nullptr, bool* missing = nullptr);

// What readPrivateFile found.
enum class PrivateFileRead {
    Read,      // the whole file came back
    Missing,   // no file
    TooLarge,  // over kMaxPrivateFileSize: not a file of ours
    // There, but it could not be opened or read (e.g. no read permission), or it is not a file
    // of ours: a symbolic link, a FIFO or another non-regular file, or another user's file.
    Failed,
};

// The whole file, or no value when it is missing, unreadable or larger than the limit;
// `outcome` tells which, and `error` gets the path and the reason when it failed. A file found
// open to others is narrowed to owner-only on the way, and so is its folder: a file made by an
// older version or copied in keeps no wider mode until the next write.
std::optional<std::string> readPrivateFile(const std::string& path,
                                           PrivateFileRead* outcome = nullptr,
                                           std::string* error = nullptr);

// Writes `bytes` to a temporary file beside `path` ("<name>.XXXXXX") with mode 0600, flushes it
// to the disk and renames it over `path`.
// What stands at `path` must be a regular file of ours (or nothing): a symbolic link is not
// followed, and neither it nor another user's file is replaced. On any failure the old file
// stays as it was, false is returned and `error` gets one line: the path and the reason (e.g.
// "/x/TavexConfig: Permission denied").
bool writePrivateFile(const std::string& path, const std::string& bytes,
                      std::string* error = nullptr);

// The lock on one of our files: flock(2) on "<file>.lock", which the kernel drops when the holder
// closes it or dies, so a killed process never leaves a lock that others must wait out. The lock
// file itself stays (removing it would race with a writer that has just opened it).
class PrivateFileLock {
  public:
    explicit PrivateFileLock(int fd) : fd_(fd) {}
    ~PrivateFileLock();
    PrivateFileLock(const PrivateFileLock&) = delete;
    PrivateFileLock& operator=(const PrivateFileLock&) = delete;

  private:
    int fd_;
};

// Opens the lock file `lockPath` for reading and writing, making it owner-only if needed, without
// following a symlink; anything but a regular file there is refused. The descriptor, or -1 with
// `error` set to the path and the reason.
int openPrivateLockFile(const std::string& lockPath, std::string* error = nullptr);

// Takes the lock beside `path` (path + ".lock"; its folder must exist), waiting at most `waitMs`
// for a live holder. The lock is released when the returned object goes away. No value when it
// could not be had; `error` then says why ("...: locked by another process (pid N)").
std::unique_ptr<PrivateFileLock> lockPrivateFile(const std::string& path,
                                                 std::string* error = nullptr,
                                                 int waitMs = kPrivateFileLockWaitMs);

// How old a temporary file of an interrupted write must be before it is taken for left behind.
constexpr int kStaleTemporaryFileSeconds = 5;

// Removes what an interrupted write of `path` left behind: the atomic write's temporary files
// beside it ("<name>.XXXXXX", six letters or digits, which hold the file's secrets), when they
// are regular files of ours at least kStaleTemporaryFileSeconds old. Call it only while holding
// the file's lock, so that no writer of ours is using one. Gives how many were removed.
int removeStaleTemporaryFiles(const std::string& path);

// Renames an unreadable file of ours to path + ".unreadable" and records a notice for the user.
bool setAsideUnreadableFile(const std::string& path);
// The notices recorded since the last call (process-wide, thread-safe), e.g.
// "The file /x/TavexConfig could not be read; it was set aside as /x/TavexConfig.unreadable."
std::vector<std::string> takeFileNotices();

}  // namespace tavex
