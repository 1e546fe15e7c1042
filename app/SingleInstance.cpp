#include "SingleInstance.h"

#include <sys/file.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

#include "PrivateFiles.h"
#include "QtText.h"

Q_LOGGING_CATEGORY(lcInstance, "tavex.app.instance")

namespace tavex {

namespace {

const QByteArray kRaise = "raise\n";
const QByteArray kRaised = "raised\n";

// The runtime folder is the place for sockets; the data folder serves when there is none, or
// when the path would not fit a socket address.
QString socketPathFor(const QString& dataDir) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString tag = QString::fromLatin1(
        QCryptographicHash::hash(QDir::cleanPath(dataDir).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16));
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QDir(runtime).exists())
        return runtime + QStringLiteral("/tavex-client-") + tag;
    return dataDir + QStringLiteral("/TavexWindow.socket");
}

}  // namespace

SingleInstance::SingleInstance(const QString& dataDir, QObject* parent)
    : QObject(parent), dataDir_(dataDir), socketPath_(socketPathFor(dataDir)) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::claim() {
    if (lockFd_ >= 0) return true;
    if (!ensurePrivateDirectory(ss(dataDir_))) return true;  // nothing to share: run alone
    const int fd = openPrivateLockFile(ss(dataDir_ + QLatin1Char('/') + kLockName));
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    // Only the lock's holder reaches here, so a socket left by one that died is stale.
    QLocalServer::removeServer(socketPath_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        qCWarning(lcInstance) << "cannot listen on" << socketPath_ << server_->errorString();
        return true;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // One short line; anything else is not ours to answer.
                if (!peer->canReadLine()) {
                    if (peer->bytesAvailable() > 64) peer->abort();
                    return;
                }
                if (peer->readLine(64) == kRaise) {
                    emit raiseRequested();
                    peer->write(kRaised);
                    peer->flush();
                }
                peer->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstance::raiseRunning(int waitMs) {
    const QDeadlineTimer deadline(waitMs);
    // The first window may be starting up and not listening yet: try again until the bound.
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath_);
        if (socket.waitForConnected(int(std::max<qint64>(1, deadline.remainingTime())))) {
            socket.write(kRaise);
            if (!socket.waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime()))))
                return false;
            while (!socket.canReadLine() && !deadline.hasExpired())
                if (!socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
                    break;
            return socket.canReadLine() && socket.readLine(64) == kRaised;
        }
        ::usleep(50 * 1000);
    }
    return false;
}

}  // namespace tavex
