#include "SettingsFollower.h"

#include <sys/stat.h>

#include <QFile>
#include <QFileSystemWatcher>

#include "SettingFileController.h"

namespace tavex {

SettingsFollower::SettingsFollower(const QString& dataDir, QObject* parent)
    : QObject(parent),
      path_(dataDir + QLatin1Char('/') + QLatin1String(SettingFileController::kFileName)) {
    last_ = identity();
    watcher_ = new QFileSystemWatcher(this);
    watcher_->addPath(dataDir);
    settle_.setSingleShot(true);
    connect(&settle_, &QTimer::timeout, this, &SettingsFollower::look);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this,
            [this] { settle_.start(kSettleMs); });
}

SettingsFollower::~SettingsFollower() = default;

QString SettingsFollower::identity() const {
    // A rename puts a new file (a new inode) in place, even when its text is the same: a login
    // made again at the same gateway writes the same records.
    struct stat st {};
    if (::lstat(QFile::encodeName(path_).constData(), &st) != 0) return QString();
    return QStringLiteral("%1:%2:%3.%4")
        .arg(st.st_ino)
        .arg(st.st_size)
        .arg(st.st_mtim.tv_sec)
        .arg(st.st_mtim.tv_nsec);
}

void SettingsFollower::look() {
    const QString now = identity();
    if (now == last_) return;
    last_ = now;
    emit changed();
}

}  // namespace tavex
