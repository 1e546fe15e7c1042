#include "DataFolder.h"

#include <QCoreApplication>
#include <QDir>

namespace tavex {

namespace {

bool isAbsolute(const QString& path) {
    return !path.isEmpty() && QDir::isAbsolutePath(path);
}

}  // namespace

QString applicationDataFolder() {
    const QString name = QCoreApplication::applicationName();
    if (name.isEmpty()) return QString();
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (isAbsolute(xdg)) return QDir::cleanPath(xdg) + QLatin1Char('/') + name;
    const QString home = qEnvironmentVariable("HOME");
    if (isAbsolute(home))
        return QDir::cleanPath(home) + QStringLiteral("/.local/share/") + name;
    return QString();
}

QString noDataFolderMessage() {
    return QCoreApplication::translate(
        "DataFolder",
        "There is no home folder to keep the settings in: set HOME (or XDG_DATA_HOME) to an "
        "absolute path.");
}

}  // namespace tavex
