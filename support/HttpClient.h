// A small asynchronous HTTP client for the application's own service traffic (the push service),
// over QNetworkAccessManager: one request at a time, the whole body gathered and handed to a
// delegate. Its events arrive on the thread that owns it (the main loop).
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace tavex {

// What the client tells its delegate; either operation may be left empty.
struct HttpClientDelegate {
    // The whole response body, whatever the HTTP status.
    std::function<void(const QByteArray& body)> requestFinish;
    // The localised "CONNECTION_ERROR" text: the request got no response.
    std::function<void(const QString& message)> requestFail;
};

// One part of a multipart form.
struct HttpClientPostBody {
    bool isFile = false;
    QString paramName;
    QString content;
    QString contentType;
    QString fileName;
    QByteArray data;
};

class HttpClient : public QObject {
    Q_OBJECT

  public:
    // Seconds since 1970-01-01 UTC; the boundary is made from it.
    using Clock = std::function<qint64()>;

    // `clock` empty: the system clock.
    explicit HttpClient(QObject* parent = nullptr, Clock clock = {});
    ~HttpClient() override;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Not owned; may be null.
    void setDelegate(HttpClientDelegate* delegate) { delegate_ = delegate; }

    // A POST of `body` followed by the closing delimiter, labelled as multipart form data. False
    // when `url` does not make an http or https URL.
    bool sendSinglePost(const QString& url, const QByteArray& body);
    // A GET of `url` with `params` (in order, spaces as '+') as its query. False as above.
    bool sendSingleGet(const QString& url,
                       const std::optional<QList<QPair<QString, QString>>>& params);
    // Drops the running request and its partial body; makes a new boundary.
    void cancel();
    void resetBoundary();

    QString buildPostParam(const QString& name, const QString& content) const;
    QByteArray buildFilePostParam(const QString& name, const QString& contentType,
                                  const QByteArray& data, const QString& fileName) const;

    const QString& boundary() const { return boundary_; }
    bool isRunning() const { return !connection_.isNull(); }

    // A shorter limit than the defaults below for every later request (0: the defaults).
    void setTimeLimitMs(int ms) { limitMs_ = ms; }

    // "--iosTvPalmHttpClient_" and the low 32 bits of `seconds` in upper-case hexadecimal.
    static QString boundaryFor(qint64 seconds);

    // Longest a request may take from start to its last byte; past it the request fails. Qt's
    // transfer timeout alone would let a peer that sends a byte now and then hold it for ever.
    static constexpr int kGetTimeoutMs = 15000;
    static constexpr int kPostTimeoutMs = 15000;
    // A reply larger than this is not one of the services' and fails the request.
    static constexpr qint64 kMaxResponseBytes = 1024 * 1024;

  private:
    bool start(QNetworkReply* reply, int limitMs);
    void onReadyRead();
    // Appends what `reply` has; false (and the request failed) past kMaxResponseBytes.
    bool takeData(QNetworkReply* reply);
    void onFinished();
    void fail();

    QNetworkAccessManager* manager_;
    QPointer<QNetworkReply> connection_;
    QString boundary_;
    QByteArray resultData_;
    HttpClientDelegate* delegate_ = nullptr;
    Clock clock_;
    QTimer deadline_;  // the whole request's limit
    int limitMs_ = 0;
};

}  // namespace tavex
