// Whole-file reads and atomic whole-file writes for the application's own small files, which
// hold credentials and the device identifier: owner-only modes throughout.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace tavex {

// Files larger than this are not ours; reading treats them as unreadable.
constexpr qint64 kMaxPrivateFileSize = 1024 * 1024;

// `name` in the per-user application data folder (QStandardPaths' AppDataLocation, which
// honours XDG_DATA_HOME and ends in the application name the front set), or empty when there is
// no such folder (no home directory): never a path at the file system's root.
QString applicationDataFile(const QString& name);

// Creates `directory` (and missing parents) if needed; a directory made here gets mode 0700.
// True when the directory exists afterwards.
bool ensurePrivateDirectory(const QString& directory);

// The whole file, or no value when it is missing, unreadable or larger than the limit.
std::optional<QByteArray> readPrivateFile(const QString& path);

// Writes `bytes` to a temporary file beside `path` with mode 0600 and renames it over `path`.
// On any failure the old file stays as it was and false is returned.
bool writePrivateFile(const QString& path, const QByteArray& bytes);

}  // namespace tavex
