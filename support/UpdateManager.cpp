/*
 * Filters update offers from the push exchange and keeps the list of versions the user chose to
 * skip. The manager owns an UpdateRequestOperator and routes its two delegate callbacks back into
 * itself. An offer goes through hasNewVersion, which checks the ignored-versions file and the
 * companion application before passing it on and then reports checkEnded; an exchange without an
 * offer goes straight to checkEnded. The ignored versions are a property-list file under the
 * documents folder, read afresh on each check and rewritten while a file lock is held. The static
 * helpers gather the machine's model and system version for the registration.
 */
#include "UpdateManager.h"

#include <sys/utsname.h>

#include <fstream>
#include <map>

#include "IgnoredVersions.h"
#include "Log.h"
#include "PrivateFiles.h"
#include "UrlSchemeProbe.h"

#ifndef TAVEX_PUSH_URL
// A build may define either macro to replace these values.
#define TAVEX_PUSH_URL "http://push.example.com:88/"
#endif
#ifndef TAVEX_PUSH_ACCOUNT
#define TAVEX_PUSH_ACCOUNT "4310275968"
#endif

namespace tavex {

namespace {

constexpr const char* kCategory = "tavex.support.update";

// The file's entries; no value when the file is there but is not a property list with a
// dictionary at its root, or cannot be read at all (then `failure` says why); an empty map for a
// missing file.
std::optional<IgnoredVersionMap> readIgnored(const std::string& path,
                                             std::string* failure = nullptr) {
    // outcome separates a missing file from one that failed to read; a missing file counts as an
    // empty list, so the first ban creates it.
    PrivateFileRead outcome{};
    std::string error;
    const std::optional<std::string> bytes = readPrivateFile(path, &outcome, &error);
    if (outcome == PrivateFileRead::Missing) return IgnoredVersionMap();
    if (outcome == PrivateFileRead::Failed) {
        if (failure) *failure = error;
        return std::nullopt;
    }
    // Here and in the parse below, a no-value result leaves `failure` untouched;
    // setUpdateVersionInfoBanned reads that as content that is there but not usable.
    if (!bytes) return std::nullopt;
    return parseIgnoredVersions(*bytes);
}

std::string trimmed(std::string text) {
    const char* space = " \t\r\n\v\f";
    // An all-blank text is emptied: the first erase removes everything, and find_last_not_of then
    // yields npos, whose + 1 wraps to 0.
    text.erase(0, text.find_first_not_of(space));
    text.erase(text.find_last_not_of(space) + 1);
    return text;
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // getline stores at most 256 characters plus the terminator, so a longer first line is cut
    // there.
    char line[257] = {};
    in.getline(line, sizeof line);
    return trimmed(line);
}

// A field of the distribution's os-release file ("ID", "VERSION_ID"), unquoted; empty when
// neither file gives it.
std::string osReleaseField(const std::string& name) {
    // Only the first of the two files that opens is searched; the second is read only when the
    // first cannot be opened.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            // Matches "NAME=" at the start of the line, so asking for ID does not match
            // VERSION_ID.
            if (line.compare(0, name.size() + 1, name + "=") != 0) continue;
            std::string value = trimmed(line.substr(name.size() + 1));
            // Matching quotes are stripped: VERSION_ID="22.04" yields 22.04; a lone or mismatched
            // quote is kept.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
        return {};
    }
    return {};
}

}  // namespace

UpdateManager::UpdateManager(Config config, HttpClient::Post post, HttpClient::Clock clock)
    : config_(std::move(config)),
      _request(std::make_unique<UpdateRequestOperator>(config_.request, std::move(post),
                                                       std::move(clock))) {
    // Filled here so updateVersionInfoPath has a folder; it may still be empty when there is no
    // data folder.
    if (config_.documentsDir.empty()) config_.documentsDir = applicationDataFile("Documents");
    // These callbacks capture this; the destructor unhooks them from the operator.
    requestDelegate_.hasNewVersion = [this](const std::optional<std::string>& version,
                                            const std::optional<std::string>& url,
                                            const std::optional<std::string>& desc, bool force) {
        hasNewVersion(version, url, desc, force);
    };
    requestDelegate_.ended = [this] { checkEnded(); };
    _request->setDelegate(&requestDelegate_);
}

// Unhooks the operator's delegate before config_ and the operator are destroyed, so the operator's
// callbacks no longer lead into this manager.
UpdateManager::~UpdateManager() {
    _request->setDelegate(nullptr);
    _delegate = nullptr;
}

std::string UpdateManager::defaultServiceUrl() {
    return TAVEX_PUSH_URL;
}

std::string UpdateManager::serviceAccountId() {
    return TAVEX_PUSH_ACCOUNT;
}

std::string UpdateManager::appVersion() {
    // The project's one build version (the top-level CMakeLists.txt).
    return TAVEX_BUILD_VERSION;
}

std::string UpdateManager::modelName() {
    // The maker's product name where the firmware gives one; else the distribution's name.
    std::string model = firstLine("/sys/devices/virtual/dmi/id/product_name");
    if (model.empty()) model = osReleaseField("ID");
    // "unknown" from the firmware or the release file is replaced as well, so the model is never
    // empty.
    if (model.empty() || model == "unknown") model = "Linux";
    return model;
}

std::string UpdateManager::systemVersion() {
    std::string v = osReleaseField("VERSION_ID");
    // Falls back to the kernel release from uname; stays empty when that call fails.
    if (v.empty() || v == "unknown") {
        struct utsname u {};
        if (::uname(&u) == 0) v = u.release;
    }
    return v;
}

UpdateRequestOperator::Config UpdateManager::requestConfig(
    const std::string& serviceUrl, const std::optional<std::string>& deviceId) {
    UpdateRequestOperator::Config c;
    c.serviceUrl = serviceUrl;
    c.accountId = serviceAccountId();
    c.deviceId = deviceId;
    c.system = systemVersion();
    // E.g. model Linux with system 22.04 gives "Linux 22.04".
    c.model = modelName() + " " + c.system;
    c.appver = appVersion();
    return c;
}

void UpdateManager::startRequest() {
    _request->getChanllenge();
}

void UpdateManager::hasNewVersion(const std::optional<std::string>& version,
                                  const std::optional<std::string>& url,
                                  const std::optional<std::string>& desc, bool isForceUpgrade) {
    // An offer without a version is looked up under the empty string. Either branch is followed by
    // checkEnded, so the delegate sees hasNewVersion or noNewVersion first and then checkEnded.
    if (!isBanned(version.value_or(std::string())) && !isInstallMirel()) {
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

std::string UpdateManager::updateVersionInfoPath() const {
    // No data folder (no home folder): nothing is read or written, never a path under "/".
    if (config_.documentsDir.empty()) return std::string();
    const std::string folder = config_.documentsDir + "/UpdateVersion";
    // Runs on every call, including the read in isBanned.
    ensurePrivateDirectory(folder);
    return folder + "/UpdateVersionInfo.plist";
}

bool UpdateManager::isBanned(const std::string& version) const {
    // An unreadable or unparsable file counts as no bans; a version mapped to false is not banned
    // either.
    const auto entries = readIgnored(updateVersionInfoPath());
    if (!entries) return false;
    const auto it = entries->find(version);
    return it != entries->end() && it->second;
}

bool UpdateManager::setUpdateVersionInfoBanned(const std::string& version, std::string* error) {
    const std::string path = updateVersionInfoPath();
    std::string why;
    // Kept across the read, change and write below.
    auto lock = lockPrivateFile(path, &why);
    if (!lock) {
        if (error) *error = why;
        return false;
    }
    std::string failure;
    std::optional<IgnoredVersionMap> entries = readIgnored(path, &failure);
    if (!entries && !failure.empty()) {
        // There but not readable, or not ours: neither replaced nor set aside.
        if (error) *error = failure;
        return false;
    }
    if (!entries) {
        // Kept for the user to look at rather than overwritten with only the new entry.
        if (!setAsideUnreadableFile(path)) {
            if (error) *error = path + ": could not be read, nor set aside to be kept";
            return false;
        }
        logWarning(kCategory, "ignored versions unreadable, set aside: " + path);
        entries.emplace();
    }
    (*entries)[version] = true;
    std::string why2;
    const bool written = writePrivateFile(path, ignoredVersionsXml(*entries), &why2);
    if (!written && error) *error = why2;
    return written;
}

bool UpdateManager::isInstallMirel() const {
    // A configured check replaces the desktop query entirely; otherwise the scheme is probed on
    // each call.
    if (config_.companionInstalled) return config_.companionInstalled();
    return canOpenUrlScheme(kMirelUrl);
}

}  // namespace tavex
