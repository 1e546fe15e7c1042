// The version check for the fronts: runs the push service's exchange and passes on an offer
// unless its version was marked as ignored or the companion application is installed. Keeps the
// ignored versions in a small XML property list in the data folder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "UpdateRequestOperator.h"

namespace tavex {

// What the manager tells its delegate; any operation may be left empty.
struct UpdateManagerDelegate {
    std::function<void(const std::optional<std::string>& version,
                       const std::optional<std::string>& url,
                       const std::optional<std::string>& verdesc, bool isForceUpgrade)>
        hasNewVersion;
    // An offer was dropped (an ignored version, or the companion application is installed).
    std::function<void()> noNewVersion;
    // The exchange is over, whatever came of it; after the calls above.
    std::function<void()> checkEnded;
};

class UpdateManager {
  public:
    struct Config {
        UpdateRequestOperator::Config request;
        // Where the ignored-versions file lives ("<documents>/UpdateVersion/..."); empty: the
        // application data folder's "Documents".
        std::string documentsDir;
        // Whether the companion application is installed; empty: ask the desktop (isInstallMirel).
        std::function<bool()> companionInstalled;
    };

    // The outcome comes through `post`, on the loop it posts to.
    UpdateManager(Config config, HttpClient::Post post, HttpClient::Clock clock = {});
    ~UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Not owned; may be null.
    void setDelegate(UpdateManagerDelegate* delegate) { _delegate = delegate; }

    // Starts the exchange afresh; the outcome comes through the delegate.
    void startRequest();
    void cancel() { _request->cancel(); }

    // The operator's offer, filtered.
    void hasNewVersion(const std::optional<std::string>& version,
                       const std::optional<std::string>& url,
                       const std::optional<std::string>& desc, bool isForceUpgrade);
    void noNewVersion();

    bool isBanned(const std::string& version) const;
    // Adds `version` to the ignored versions. False when the file could not be written; `error`
    // then says why. A file that could not be read is set aside, not overwritten unseen.
    bool setUpdateVersionInfoBanned(const std::string& version, std::string* error = nullptr);
    // The ignored-versions file (its folder is made on the way).
    std::string updateVersionInfoPath() const;
    bool isInstallMirel() const;

    UpdateRequestOperator& requestOperator() { return *_request; }

    // The fixed and build-time values.
    static std::string defaultServiceUrl();
    static std::string serviceAccountId();
    static std::string appVersion();
    // This machine's model name and system version, as the registration sends them.
    static std::string modelName();
    static std::string systemVersion();
    // The request settings for this machine: `serviceUrl`, the account, the model ("model
    // version"), the system version and the application version.
    static UpdateRequestOperator::Config requestConfig(const std::string& serviceUrl,
                                                       const std::optional<std::string>& deviceId);

    // The companion application's URL, asked about by its scheme.
    static constexpr const char* kMirelUrl = "Mirel://tavex";

  private:
    void checkEnded();

    Config config_;
    std::unique_ptr<UpdateRequestOperator> _request;
    UpdateRequestOperatorDelegate requestDelegate_;
    UpdateManagerDelegate* _delegate = nullptr;
};

}  // namespace tavex
