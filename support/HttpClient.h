// A small asynchronous HTTP/1.1 client for the application's own service traffic (the push
// service), over a QTcpSocket (QSslSocket for https, verified against the system's
// authorities): one request at a time, the whole body gathered and handed to a delegate. Its
// events arrive on the thread that owns it (the main loop). The peer is treated as hostile: the
// reply's header and body have size limits checked as the bytes come (HttpResponseReader), at
// most kReadChunkBytes wait unread in the socket, and the connection is closed at the request's
// time limit whatever the peer is doing. (Qt's own HTTP stack reads a header of any length on a
// thread of its own, where neither a limit nor an abort reaches it.)
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>

#include "HttpResponseReader.h"

class QTcpSocket;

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

    // Longest a request may take from start to its last byte (the name look-up, the connect,
    // the TLS handshake, the request and the whole reply); past it the connection is closed and
    // the request fails, however the peer paces its bytes.
    static constexpr int kGetTimeoutMs = 15000;
    static constexpr int kPostTimeoutMs = 15000;
    // A reply body larger than this is not one of the services' and fails the request; so does
    // a header longer than HttpResponseReader::kMaxHeaderBytes.
    static constexpr qint64 kMaxResponseBytes = 1024 * 1024;
    // The most bytes read from the socket at a time, and left in its buffer unread.
    static constexpr qint64 kReadChunkBytes = 64 * 1024;

  private:
    bool start(const QUrl& url, const QByteArray& request, int limitMs);
    void onReadyRead();
    void onClosed();
    void finish();
    void fail(const QString& why);
    void dropConnection();

    QPointer<QTcpSocket> connection_;
    QString boundary_;
    HttpResponseReader reader_;
    HttpClientDelegate* delegate_ = nullptr;
    Clock clock_;
    QTimer deadline_;  // the whole request's limit
    int limitMs_ = 0;
};

}  // namespace tavex
