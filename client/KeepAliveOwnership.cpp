#include "KeepAliveOwnership.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "PrivateFiles.h"

namespace tavex {

namespace {

QString lockPath(const QString& dataDir) {
    return dataDir.isEmpty() ? QString()
                             : dataDir + QLatin1Char('/') + KeepAliveOwnership::kFileName;
}

}  // namespace

KeepAliveOwnership::KeepAliveOwnership(QString dataDir, QString program)
    : path_(lockPath(dataDir)), program_(std::move(program)) {}

KeepAliveOwnership::~KeepAliveOwnership() {
    release();
}

bool KeepAliveOwnership::tryTake() {
    if (fd_ >= 0) return true;
    if (path_.isEmpty() || !ensurePrivateDirectory(QFileInfo(path_).absolutePath().toStdString()))
        return false;
    const int fd = openPrivateLockFile(path_.toStdString());
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Only for `tavex show` and the window to say who it is; the lock does not depend on it.
    const QByteArray note = QByteArray::number(QCoreApplication::applicationPid()) + ' ' +
                            program_.toUtf8().replace('\n', ' ') + '\n';
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, note.constData(), size_t(note.size()), 0);
    }
    fd_ = fd;
    return true;
}

void KeepAliveOwnership::release() {
    if (fd_ < 0) return;
    // Emptied first, so that nobody reads this process's name after it has let go.
    [[maybe_unused]] const int emptied = ::ftruncate(fd_, 0);
    ::close(fd_);
    fd_ = -1;
}

std::optional<KeepAliveOwnership::Holder> KeepAliveOwnership::holder(const QString& dataDir) {
    const QString path = lockPath(dataDir);
    if (path.isEmpty()) return std::nullopt;
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // A shared lock is had only while nobody holds the exclusive one.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::close(fd);
        return std::nullopt;
    }
    char text[256] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    Holder h;
    if (n > 0) {
        const QString line = QString::fromUtf8(text, int(n)).trimmed();
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        h.pid = line.left(space < 0 ? line.size() : space).toLongLong();
        if (space > 0) h.program = line.mid(space + 1);
    }
    return h;
}

QString KeepAliveOwnership::describe(const Holder& holder) {
    const QString program = holder.program.isEmpty()
                                ? QCoreApplication::translate("KeepAlive", "another program")
                                : holder.program;
    if (holder.pid <= 0) return program;
    return QCoreApplication::translate("KeepAlive", "%1 (pid %2)").arg(program).arg(holder.pid);
}

}  // namespace tavex
