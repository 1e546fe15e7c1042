#include "UpdateManager.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSysInfo>
#include <map>
#include <memory>

#include "IgnoredVersions.h"
#include "PrivateFiles.h"
#include "UrlSchemeProbe.h"

#ifndef TAVEX_PUSH_URL
#define TAVEX_PUSH_URL "http://push.example.com:88/"
#endif
#ifndef TAVEX_PUSH_ACCOUNT
#define TAVEX_PUSH_ACCOUNT "4310275968"
#endif

Q_LOGGING_CATEGORY(lcUpdateManager, "tavex.support.update")

namespace tavex {

namespace {

// The file's entries; no value when the file is there but is not a property list with a
// dictionary at its root, or cannot be read at all (then `failure` says why); an empty map for a
// missing file.
std::optional<IgnoredVersionMap> readIgnored(const QString& path, QString* failure = nullptr) {
    PrivateFileRead outcome{};
    std::string error;
    const std::optional<std::string> bytes = readPrivateFile(path.toStdString(), &outcome, &error);
    if (outcome == PrivateFileRead::Missing) return IgnoredVersionMap();
    if (outcome == PrivateFileRead::Failed) {
        if (failure) *failure = QString::fromStdString(error);
        return std::nullopt;
    }
    if (!bytes) return std::nullopt;
    return parseIgnoredVersions(*bytes);
}

QString firstLine(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readLine(256)).trimmed();
}

}  // namespace

UpdateManager::UpdateManager(Config config, QObject* parent, HttpClient::Clock clock)
    : QObject(parent),
      config_(std::move(config)),
      _request(new UpdateRequestOperator(config_.request, this, std::move(clock))) {
    if (config_.documentsDir.isEmpty())
        config_.documentsDir = QString::fromStdString(applicationDataFile("Documents"));
    requestDelegate_.hasNewVersion = [this](const std::optional<QString>& version,
                                            const std::optional<QString>& url,
                                            const std::optional<QString>& desc, bool force) {
        hasNewVersion(version, url, desc, force);
    };
    requestDelegate_.ended = [this] { checkEnded(); };
    _request->setDelegate(&requestDelegate_);
}

UpdateManager::~UpdateManager() {
    _request->setDelegate(nullptr);
    _delegate = nullptr;
}

QString UpdateManager::defaultServiceUrl() {
    return QStringLiteral(TAVEX_PUSH_URL);
}

QString UpdateManager::serviceAccountId() {
    return QStringLiteral(TAVEX_PUSH_ACCOUNT);
}

QString UpdateManager::appVersion() {
    // The project's one build version (the top-level CMakeLists.txt).
    return QStringLiteral(TAVEX_BUILD_VERSION);
}

QString UpdateManager::modelName() {
    // The maker's product name where the firmware gives one; else the distribution's name.
    QString model = firstLine(QStringLiteral("/sys/devices/virtual/dmi/id/product_name"));
    if (model.isEmpty()) model = QSysInfo::productType();
    if (model.isEmpty() || model == QLatin1String("unknown")) model = QStringLiteral("Linux");
    return model;
}

QString UpdateManager::systemVersion() {
    QString v = QSysInfo::productVersion();
    if (v.isEmpty() || v == QLatin1String("unknown")) v = QSysInfo::kernelVersion();
    return v;
}

UpdateRequestOperator::Config UpdateManager::requestConfig(const QString& serviceUrl,
                                                           const std::optional<QString>& deviceId) {
    UpdateRequestOperator::Config c;
    c.serviceUrl = serviceUrl;
    c.accountId = serviceAccountId();
    c.deviceId = deviceId;
    c.system = systemVersion();
    c.model = QStringLiteral("%1 %2").arg(modelName(), c.system);
    c.appver = appVersion();
    return c;
}

void UpdateManager::startRequest() {
    _request->getChanllenge();
}

void UpdateManager::hasNewVersion(const std::optional<QString>& version,
                                  const std::optional<QString>& url,
                                  const std::optional<QString>& desc, bool isForceUpgrade) {
    if (!isBanned(version.value_or(QString())) && !isInstallMirel()) {
        if (_delegate && _delegate->hasNewVersion)
            _delegate->hasNewVersion(version, url, desc, isForceUpgrade);
    } else {
        noNewVersion();
    }
    checkEnded();
}

void UpdateManager::noNewVersion() {
    if (_delegate && _delegate->noNewVersion) _delegate->noNewVersion();
}

void UpdateManager::checkEnded() {
    if (_delegate && _delegate->checkEnded) _delegate->checkEnded();
}

QString UpdateManager::updateVersionInfoPath() const {
    // No data folder (no home folder): nothing is read or written, never a path under "/".
    if (config_.documentsDir.isEmpty()) return QString();
    const QString folder = QStringLiteral("%1/%2").arg(config_.documentsDir, "UpdateVersion");
    ensurePrivateDirectory(folder.toStdString());
    return QStringLiteral("%1/%2/%3.%4")
        .arg(config_.documentsDir, "UpdateVersion", "UpdateVersionInfo", "plist");
}

bool UpdateManager::isBanned(const QString& version) const {
    const auto entries = readIgnored(updateVersionInfoPath());
    if (!entries) return false;
    const auto it = entries->find(version.toStdString());
    return it != entries->end() && it->second;
}

bool UpdateManager::setUpdateVersionInfoBanned(const QString& version, QString* error) {
    const QString path = updateVersionInfoPath();
    std::string why;
    auto lock = lockPrivateFile(path.toStdString(), &why);
    if (!lock) {
        if (error) *error = QString::fromStdString(why);
        return false;
    }
    QString failure;
    std::optional<IgnoredVersionMap> entries = readIgnored(path, &failure);
    if (!entries && !failure.isEmpty()) {
        // There but not readable, or not ours: neither replaced nor set aside.
        if (error) *error = failure;
        return false;
    }
    if (!entries) {
        // Kept for the user to look at rather than overwritten with only the new entry.
        if (!setAsideUnreadableFile(path.toStdString())) {
            if (error)
                *error = path + QStringLiteral(": could not be read, nor set aside to be kept");
            return false;
        }
        qCWarning(lcUpdateManager) << "ignored versions unreadable, set aside:" << path;
        entries.emplace();
    }
    (*entries)[version.toStdString()] = true;
    std::string why2;
    const bool written = writePrivateFile(path.toStdString(), ignoredVersionsXml(*entries), &why2);
    if (!written && error) *error = QString::fromStdString(why2);
    return written;
}

bool UpdateManager::isInstallMirel() const {
    if (config_.companionInstalled) return config_.companionInstalled();
    return canOpenUrlScheme(kMirelUrl);
}

}  // namespace tavex
