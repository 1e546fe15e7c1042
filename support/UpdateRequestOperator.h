// The push service's two-step exchange: ask for a challenge, then register the device's token
// with a check code made from it; the registration's reply carries the offered version. Its
// outcome comes on the owner's loop, through the post function it is made with.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HttpClient.h"

namespace tavex {

// What the operator tells its delegate; any operation may be left empty.
struct UpdateRequestOperatorDelegate {
    // A usable registration reply: the three texts as found (any may be absent) and whether the
    // upgrade is compulsory.
    std::function<void(const std::optional<std::string>& version,
                       const std::optional<std::string>& url,
                       const std::optional<std::string>& desc, bool isForceUpgrade)>
        hasNewVersion;
    // The exchange ended without an offer: a failed request or a reply that is not usable.
    std::function<void()> ended;
};

class UpdateRequestOperator {
  public:
    // What the registration sends.
    struct Config {
        std::string serviceUrl;
        std::string accountId;  // the service account (10 decimal digits)
        std::string secret = kAppSecret;
        std::optional<std::string> deviceId;  // the per-vendor identifier, in its UUID text form
        std::string model;                    // "model system-version"
        std::string system;
        std::string appver;
    };

    enum Stage : int32_t { Idle = 0, WaitingForChallenge = 1, WaitingForRegistration = 2 };

    UpdateRequestOperator(Config config, HttpClient::Post post, HttpClient::Clock clock = {});
    ~UpdateRequestOperator();
    UpdateRequestOperator(const UpdateRequestOperator&) = delete;
    UpdateRequestOperator& operator=(const UpdateRequestOperator&) = delete;

    // Not owned; may be null.
    void setDelegate(UpdateRequestOperatorDelegate* delegate) { _delegate = delegate; }

    // Starts the exchange afresh (request 1).
    void getChanllenge();
    // Sends the registration (request 2) for `chanllenge`.
    void registTokenId(const std::string& chanllenge);
    void handleGetChallenge(const std::optional<Json::Value>& reply);
    void handleRegistTokenId(const std::optional<Json::Value>& reply);
    // Stage 0; the running request is dropped.
    void cancel();

    // The token identifier: the device identifier without '-', cut or padded with '0' to 32.
    std::string bit32TokenId() const { return bit32TokenId(config_.deviceId); }
    static std::string bit32TokenId(const std::optional<std::string>& deviceId);
    // MD5 text of token + challenge + MD5 text of the secret.
    static std::string checkCode(const std::string& token, const std::string& chanllenge,
                                 const std::string& secret);
    // The registration's JSON for `chanllenge`, as sent (before the closing delimiter).
    std::string registrationBody(const std::string& chanllenge) const;

    Stage stage() const { return _status; }
    const Config& config() const { return config_; }
    HttpClient& httpClient() { return *_httpClient; }

    static constexpr const char* kAppSecret = "7c1e0d9a3b5f42e68a0c9d7b1e3f5a20";

  private:
    void requestFinish(const std::string& body);
    void requestFail(const std::string& message);
    void endWithoutOffer();

    Config config_;
    HttpClient::Post post_;
    std::unique_ptr<HttpClient> _httpClient;
    HttpClientDelegate clientDelegate_;
    Stage _status = Idle;
    UpdateRequestOperatorDelegate* _delegate = nullptr;
    // Bumped by every new request and cancel: a registration queued for an older exchange is
    // not sent.
    uint64_t generation_ = 0;
    // Cleared when the operator goes: a registration queued on the loop then finds nobody.
    std::shared_ptr<UpdateRequestOperator*> self_ = std::make_shared<UpdateRequestOperator*>(this);
};

}  // namespace tavex
