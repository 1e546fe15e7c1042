#include "PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace tavex {

namespace {

constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

}  // namespace

QString applicationDataFile(const QString& name) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty()) return QString();
    return folder + QLatin1Char('/') + name;
}

bool ensurePrivateDirectory(const QString& directory) {
    if (directory.isEmpty()) return false;
    QFileInfo info(directory);
    if (info.isDir()) return true;
    if (info.exists()) return false;  // something else is in the way
    const QString absolute = info.absoluteFilePath();
    const QString parent = QFileInfo(absolute).absolutePath();
    if (!QDir().mkpath(parent)) return false;
    // mkdir with explicit permissions sets them on creation, so the directory is never
    // open to others for a moment.
    if (!QDir().mkdir(absolute, kOwnerDir)) return QFileInfo(absolute).isDir();
    return true;
}

std::optional<QByteArray> readPrivateFile(const QString& path) {
    // Only regular files: opening a FIFO put in the file's place would wait for a writer.
    if (!QFileInfo(path).isFile()) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // read one byte past the limit to tell "at the limit" from "over it"
    QByteArray bytes = file.read(kMaxPrivateFileSize + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > kMaxPrivateFileSize)
        return std::nullopt;
    return bytes;
}

bool writePrivateFile(const QString& path, const QByteArray& bytes) {
    if (path.isEmpty()) return false;
    if (!ensurePrivateDirectory(QFileInfo(path).absolutePath())) return false;
    QSaveFile file(path);
    // No direct-write fallback: a half-written file is worse than a failed write.
    file.setDirectWriteFallback(false);
    // Unbuffered: QSaveFile::commit() does not notice a failure of the buffer flush it does on
    // closing (a full disk then commits a cut-short file), so every write must go out here,
    // where a short count is seen.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
    // An uncommitted QSaveFile discards its temporary file, leaving the old file untouched.
    if (!file.setPermissions(kOwnerFile)) return false;
    if (file.write(bytes) != bytes.size() || file.error() != QFileDevice::NoError) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace tavex
