// The push service's two-step exchange: ask for a challenge, then register the device's token
// with a check code made from it; the registration's reply carries the offered version. Runs on
// the main loop through its own HttpClient.
#pragma once

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "HttpClient.h"

namespace tavex {

// What the operator tells its delegate; any operation may be left empty.
struct UpdateRequestOperatorDelegate {
    // A usable registration reply: the three texts as found (any may be absent) and whether the
    // upgrade is compulsory.
    std::function<void(const std::optional<QString>& version, const std::optional<QString>& url,
                       const std::optional<QString>& desc, bool isForceUpgrade)>
        hasNewVersion;
    // The exchange ended without an offer: a failed request or a reply that is not usable.
    std::function<void()> ended;
};

class UpdateRequestOperator : public QObject {
    Q_OBJECT

  public:
    // What the registration sends.
    struct Config {
        QString serviceUrl;
        QString accountId;  // the service account (10 decimal digits)
        QString secret = QString::fromLatin1(kAppSecret);
        std::optional<QString> deviceId;  // the per-vendor identifier, in its UUID text form
        QString model;                    // "model system-version"
        QString system;
        QString appver;
    };

    enum Stage : qint32 { Idle = 0, WaitingForChallenge = 1, WaitingForRegistration = 2 };

    explicit UpdateRequestOperator(Config config, QObject* parent = nullptr,
                                   HttpClient::Clock clock = {});
    ~UpdateRequestOperator() override;

    // Not owned; may be null.
    void setDelegate(UpdateRequestOperatorDelegate* delegate) { _delegate = delegate; }

    // Starts the exchange afresh (request 1).
    void getChanllenge();
    // Sends the registration (request 2) for `chanllenge`.
    void registTokenId(const QString& chanllenge);
    void handleGetChallenge(const std::optional<QJsonValue>& reply);
    void handleRegistTokenId(const std::optional<QJsonValue>& reply);
    // Stage 0; the running request is dropped.
    void cancel();

    // The token identifier: the device identifier without '-', cut or padded with '0' to 32.
    QString bit32TokenId() const { return bit32TokenId(config_.deviceId); }
    static QString bit32TokenId(const std::optional<QString>& deviceId);
    // MD5 text of token + challenge + MD5 text of the secret.
    static QString checkCode(const QString& token, const QString& chanllenge,
                             const QString& secret);
    // The registration's JSON for `chanllenge`, as sent (before the closing delimiter).
    QByteArray registrationBody(const QString& chanllenge) const;

    Stage stage() const { return _status; }
    const Config& config() const { return config_; }
    HttpClient& httpClient() { return *_httpClient; }

    static constexpr const char* kAppSecret = "7c1e0d9a3b5f42e68a0c9d7b1e3f5a20";

  private:
    void requestFinish(const QByteArray& body);
    void requestFail(const QString& message);
    void endWithoutOffer();

    Config config_;
    HttpClient* _httpClient;
    HttpClientDelegate clientDelegate_;
    Stage _status = Idle;
    UpdateRequestOperatorDelegate* _delegate = nullptr;
    // Bumped by every new request and cancel: a registration queued for an older exchange is
    // not sent.
    quint64 generation_ = 0;
};

}  // namespace tavex
