#include "PrivateFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "DataFolder.h"

namespace tavex {

Q_LOGGING_CATEGORY(lcPrivateFiles, "tavex.files")

namespace {

constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QString tr(const char* text) {
    return QCoreApplication::translate("PrivateFiles", text);
}

// Fills `error` with "<path>: <reason>" and gives false, so failure paths stay one line each.
bool fail(QString* error, const QString& path, const QString& reason) {
    if (error) *error = path + QStringLiteral(": ") + reason;
    return false;
}

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

// Owner-only for a regular file of ours that others may read or write; the owner's own read and
// write bits stay as they are (a file made read-only stays so).
void tightenOpenFile(int fd, const struct stat& st, const QString& path) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07177) == 0) return;
    if (::fchmod(fd, st.st_mode & 0600) != 0)
        qCWarning(lcPrivateFiles, "cannot narrow the mode of %s: %s", qUtf8Printable(path),
                  qUtf8Printable(qt_error_string(errno)));
}

bool isAsciiLetterOrDigit(QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

struct NoticeBoard {
    QMutex mutex;
    QStringList notices;
    QStringList refused;  // paths already told as not ours
};

NoticeBoard& noticeBoard() {
    static NoticeBoard board;
    return board;
}

// Why what stands at a path is not a file of ours to use, or empty when it is one.
QString notOursReason(const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return tr("it is a symbolic link, and links are not followed for the client's own files");
    if (!S_ISREG(st.st_mode)) return tr("it is not a regular file");
    if (st.st_uid != ::geteuid())
        return tr("it belongs to another user (uid %1), not to this one").arg(st.st_uid);
    return QString();
}

// "<path>: <reason>" into `error`, and once per process to the notices with what to do.
void refuseNotOurs(const QString& path, const QString& reason, QString* error) {
    if (error) *error = path + QStringLiteral(": ") + reason;
    qCWarning(lcPrivateFiles, "%s: %s; not used", qUtf8Printable(path), qUtf8Printable(reason));
    NoticeBoard& board = noticeBoard();
    const QMutexLocker locker(&board.mutex);
    if (board.refused.contains(path)) return;
    board.refused.append(path);
    board.notices.append(
        QCoreApplication::translate("PrivateFiles",
                                    "The file %1 is not used: %2. Remove it (or put a regular "
                                    "file of your own in its place) and try again.")
            .arg(path, reason));
}

}  // namespace

int openOwnFile(const QString& path, int flags, unsigned mode, QString* error, bool* missing) {
    if (missing) *missing = false;
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
    const int fd = ::open(encoded(path).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) {
        const int reason = errno;
        if (reason == ENOENT || reason == ENOTDIR) {
            if (missing) *missing = true;
            fail(error, path, qt_error_string(reason));
            return -1;
        }
        // O_NOFOLLOW's refusal of a link reads "too many levels of symbolic links": say what
        // it is instead.
        struct stat st {};
        if (reason == ELOOP && ::lstat(encoded(path).constData(), &st) == 0 && S_ISLNK(st.st_mode))
            refuseNotOurs(path, notOursReason(st), error);
        else
            fail(error, path, qt_error_string(reason));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail(error, path, qt_error_string(errno));
        ::close(fd);
        return -1;
    }
    // A folder in the file's place is no trap, only in the way: the system's words for it.
    if (S_ISDIR(st.st_mode)) {
        fail(error, path, qt_error_string(EISDIR));
        ::close(fd);
        return -1;
    }
    if (const QString reason = notOursReason(st); !reason.isEmpty()) {
        refuseNotOurs(path, reason, error);
        ::close(fd);
        return -1;
    }
    // Blocking again for the caller's reads and writes (a regular file never blocks anyway).
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

QString applicationDataFile(const QString& name) {
    const QString folder = applicationDataFolder();
    if (folder.isEmpty()) return QString();
    return folder + QLatin1Char('/') + name;
}

bool ensurePrivateDirectory(const QString& directory, QString* error) {
    if (directory.isEmpty()) return fail(error, directory, tr("no folder to keep the file in"));
    const QFileInfo info(directory);
    const QString absolute = info.absoluteFilePath();
    if (info.isDir()) {
        tightenPrivateDirectory(absolute);
        return true;
    }
    if (info.exists()) return fail(error, absolute, qt_error_string(ENOTDIR));
    // The missing ancestors, outermost first; plain mkdir calls so that a failure has its errno.
    QStringList missing;
    for (QString current = absolute; !QFileInfo::exists(current);) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current) break;
        current = parent;
    }
    for (qsizetype i = 0; i < missing.size(); ++i) {
        // Mode 0700 set on creation, so the folder is never open to others for a moment;
        // ancestors made on the way get 0755 at most (the umask only takes bits away), never a
        // folder where others could swap the data folder for their own.
        const mode_t mode = i + 1 == missing.size() ? 0700 : 0755;
        if (::mkdir(encoded(missing[i]).constData(), mode) != 0 && errno != EEXIST)
            return fail(error, missing[i], qt_error_string(errno));
    }
    if (!QFileInfo(absolute).isDir()) return fail(error, absolute, qt_error_string(ENOTDIR));
    // Made by someone else meanwhile (EEXIST), perhaps with a wider mode.
    tightenPrivateDirectory(absolute);
    return true;
}

void tightenPrivateFile(const QString& path) {
    if (path.isEmpty()) return;
    const int fd =
        ::open(encoded(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) tightenOpenFile(fd, st, path);
    ::close(fd);
}

void tightenPrivateDirectory(const QString& directory) {
    if (directory.isEmpty()) return;
    const int fd =
        ::open(encoded(directory).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // The sticky bit marks a folder shared on purpose (/tmp): never ours to close.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & S_ISVTX) == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        qCWarning(lcPrivateFiles, "cannot narrow the mode of %s: %s", qUtf8Printable(directory),
                  qUtf8Printable(qt_error_string(errno)));
    }
    ::close(fd);
}

std::optional<QByteArray> readPrivateFile(const QString& path, PrivateFileRead* outcome,
                                          QString* error) {
    PrivateFileRead ignored = PrivateFileRead::Missing;
    PrivateFileRead& result = outcome ? *outcome : ignored;
    result = PrivateFileRead::Missing;
    if (path.isEmpty()) return std::nullopt;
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
    tightenPrivateDirectory(QFileInfo(path).absolutePath());
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        result = PrivateFileRead::Failed;
        fail(error, path, file.errorString());
        return std::nullopt;
    }
    const qint64 size = file.size();
    if (size > kMaxPrivateFileSize) {
        result = PrivateFileRead::TooLarge;
        fail(error, path, tr("larger than %1 bytes").arg(kMaxPrivateFileSize));
        return std::nullopt;
    }
    // One byte past the size, so a file that grew since is read on (up to the limit) rather
    // than cut short.
    QByteArray bytes = file.read(size + 1);
    while (file.error() == QFileDevice::NoError && bytes.size() > size &&
           bytes.size() <= kMaxPrivateFileSize) {
        const QByteArray more =
            file.read(std::min<qint64>(64 * 1024, kMaxPrivateFileSize + 1 - bytes.size()));
        if (more.isEmpty()) break;
        bytes += more;
    }
    if (file.error() != QFileDevice::NoError) {
        result = PrivateFileRead::Failed;
        fail(error, path, file.errorString());
        return std::nullopt;
    }
    if (bytes.size() > kMaxPrivateFileSize) {
        result = PrivateFileRead::TooLarge;
        fail(error, path, tr("larger than %1 bytes").arg(kMaxPrivateFileSize));
        return std::nullopt;
    }
    result = PrivateFileRead::Read;
    return bytes;
}

bool writePrivateFile(const QString& path, const QByteArray& bytes, QString* error) {
    if (path.isEmpty()) return fail(error, path, tr("no folder to keep the file in"));
    if (!ensurePrivateDirectory(QFileInfo(path).absolutePath(), error)) return false;
    // QSaveFile writes through a symbolic link to its target and replaces whatever file is
    // there: only a regular file of ours (or none) may be replaced. The folder is ours and
    // closed to others, so nobody else can put a link there between this look and the rename.
    struct stat st {};
    if (::lstat(encoded(path).constData(), &st) == 0) {
        // QSaveFile's own words for a folder are its own; the system's are clearer to the user.
        if (S_ISDIR(st.st_mode)) return fail(error, path, qt_error_string(EISDIR));
        if (const QString reason = notOursReason(st); !reason.isEmpty()) {
            refuseNotOurs(path, reason, error);
            return false;
        }
    }
    QSaveFile file(path);
    // No direct-write fallback: a half-written file is worse than a failed write.
    file.setDirectWriteFallback(false);
    // Unbuffered: QSaveFile::commit() does not notice a failure of the buffer flush it does on
    // closing (a full disk then commits a cut-short file), so every write must go out here,
    // where a short count is seen.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(error, path, file.errorString());
    // An uncommitted QSaveFile discards its temporary file, leaving the old file untouched.
    if (!file.setPermissions(kOwnerFile)) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return fail(error, path, reason);
    }
    // A short count comes without an error set; writing on brings out the system's reason.
    for (qint64 done = 0; done < bytes.size();) {
        const qint64 count = file.write(bytes.constData() + done, bytes.size() - done);
        if (count <= 0 || file.error() != QFileDevice::NoError) {
            const QString reason = file.error() != QFileDevice::NoError
                                       ? file.errorString()
                                       : tr("the data could not be written");
            file.cancelWriting();
            return fail(error, path, reason);
        }
        done += count;
    }
    if (!file.commit()) return fail(error, path, file.errorString());
    return true;
}

PrivateFileLock::~PrivateFileLock() {
    // Closing the descriptor drops the flock.
    if (fd_ >= 0) ::close(fd_);
}

int openPrivateLockFile(const QString& lockPath, QString* error) {
    if (lockPath.isEmpty()) {
        fail(error, lockPath, tr("no folder to keep the file in"));
        return -1;
    }
    // Non-blocking, so a FIFO put in its place cannot hold the open; never through a symlink.
    const int fd = ::open(encoded(lockPath).constData(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(error, lockPath, qt_error_string(errno));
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

std::unique_ptr<PrivateFileLock> lockPrivateFile(const QString& path, QString* error,
                                                 int waitMs) {
    if (path.isEmpty()) {
        fail(error, path, tr("no folder to keep the file in"));
        return nullptr;
    }
    const QString lockPath = path + QStringLiteral(".lock");
    const int fd = openPrivateLockFile(lockPath, error);
    if (fd < 0) return nullptr;
    // Polled rather than a blocking flock, so that the wait has its bound; short pauses, so a
    // waiter behind a busy writer (the keep-alive, a loop of commands) does not miss every gap.
    const QDeadlineTimer deadline(std::max(0, waitMs));
    unsigned long pauseMs = 1;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        const int reason = errno;
        if (reason == EINTR) continue;
        if (reason != EWOULDBLOCK || deadline.hasExpired()) {
            // The holder wrote its process id into the file when it took the lock.
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            ::close(fd);
            if (reason != EWOULDBLOCK) {
                fail(error, lockPath, qt_error_string(reason));
            } else {
                const qint64 pid = n > 0 ? QByteArray(text, int(n)).trimmed().toLongLong() : 0;
                fail(error, path,
                     pid > 0 ? tr("locked by another process (pid %1)").arg(pid)
                             : tr("locked by another process"));
            }
            return nullptr;
        }
        QThread::msleep(std::min<unsigned long>(
            pauseMs, static_cast<unsigned long>(std::max<qint64>(1, deadline.remainingTime()))));
        pauseMs = std::min<unsigned long>(pauseMs * 2, 16);
    }
    // Who holds it, for a writer that gives up waiting; the lock does not depend on it.
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) < 0)
        qCDebug(lcPrivateFiles, "cannot note the holder in %s", qUtf8Printable(lockPath));
    return std::make_unique<PrivateFileLock>(fd);
}

int removeStaleTemporaryFiles(const QString& path) {
    if (path.isEmpty()) return 0;
    const QFileInfo target(path);
    const QString prefix = target.fileName() + QLatin1Char('.');
    // QSaveFile's temporary files: the target's name, a dot and QTemporaryFile's six characters
    // for "XXXXXX" (where the system cannot make an unnamed file, they show up in the folder).
    constexpr qsizetype kRandomPart = 6;
    const QDir folder = target.absoluteDir();
    const QStringList names =
        folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    const time_t now = ::time(nullptr);
    int removed = 0;
    for (const QString& name : names) {
        if (name.size() != prefix.size() + kRandomPart || !name.startsWith(prefix)) continue;
        if (!std::all_of(name.cbegin() + prefix.size(), name.cend(), isAsciiLetterOrDigit))
            continue;
        const QByteArray file = encoded(folder.filePath(name));
        struct stat st {};
        if (::lstat(file.constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || now - st.st_mtime < kStaleTemporaryFileSeconds)
            continue;
        if (::unlink(file.constData()) == 0)
            ++removed;
        else
            qCWarning(lcPrivateFiles, "cannot remove the left-behind %s: %s",
                      qUtf8Printable(folder.filePath(name)),
                      qUtf8Printable(qt_error_string(errno)));
    }
    return removed;
}

bool setAsideUnreadableFile(const QString& path) {
    if (path.isEmpty()) return false;
    const QString aside = path + QStringLiteral(".unreadable");
    // rename(2) replaces an older file of that name in one step; QFile::rename would refuse.
    if (std::rename(encoded(path).constData(), encoded(aside).constData()) != 0) {
        qCWarning(lcPrivateFiles, "cannot set aside %s: %s", qUtf8Printable(path),
                  qUtf8Printable(qt_error_string(errno)));
        return false;
    }
    const QString notice =
        QCoreApplication::translate("PrivateFiles",
                                    "The file %1 could not be read; it was set aside as %2.")
            .arg(path, aside);
    NoticeBoard& board = noticeBoard();
    const QMutexLocker locker(&board.mutex);
    board.notices.append(notice);
    return true;
}

QStringList takeFileNotices() {
    NoticeBoard& board = noticeBoard();
    const QMutexLocker locker(&board.mutex);
    return std::exchange(board.notices, QStringList());
}

}  // namespace tavex
