#include "HttpClient.h"

#include <QDateTime>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

#include "Localization.h"

Q_LOGGING_CATEGORY(lcHttpClient, "tavex.support.http")

namespace tavex {

namespace {

constexpr const char* kCrLf = "\r\n";

// The URL text with what may not stand in a URL (spaces, non-ASCII) percent-escaped as UTF-8 and
// the reserved characters left alone; only http and https with a host are handled.
std::optional<QUrl> makeUrl(const QString& text) {
    QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    return url;
}

bool isHttps(const QUrl& url) {
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

int portOf(const QUrl& url) {
    return url.port(isHttps(url) ? 443 : 80);
}

// The request line and the fields every request carries; the caller adds its own and the end.
QByteArray requestHead(const char* method, const QUrl& url) {
    QByteArray target =
        url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty() || target.startsWith('?')) target.prepend('/');
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (QHostAddress(url.host()).protocol() == QAbstractSocket::IPv6Protocol)
        host = '[' + host + ']';
    const int port = portOf(url);
    if (port != (isHttps(url) ? 443 : 80)) host += ':' + QByteArray::number(port);
    return QByteArray(method) + ' ' + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n";
}

}  // namespace

HttpClient::HttpClient(QObject* parent, Clock clock)
    : QObject(parent), reader_(kMaxResponseBytes), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return QDateTime::currentSecsSinceEpoch(); };
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("the request took longer than its limit")); });
    cancel();
}

HttpClient::~HttpClient() {
    cancel();
    delegate_ = nullptr;
    boundary_.clear();
}

QString HttpClient::boundaryFor(qint64 seconds) {
    const quint32 low = static_cast<quint32>(static_cast<quint64>(seconds) & 0xffffffffu);
    return QStringLiteral("--iosTvPalmHttpClient_") + QString::number(low, 16).toUpper();
}

void HttpClient::resetBoundary() {
    boundary_ = boundaryFor(clock_());
}

void HttpClient::dropConnection() {
    deadline_.stop();
    if (QTcpSocket* socket = connection_.data()) {
        connection_.clear();
        socket->disconnect(this);
        // At once, whatever is still to be sent or read: nothing of this peer is waited for.
        socket->abort();
        socket->deleteLater();
    }
    reader_.reset();
}

void HttpClient::cancel() {
    dropConnection();
    resetBoundary();
}

bool HttpClient::sendSinglePost(const QString& urlText, const QByteArray& body) {
    const std::optional<QUrl> url = makeUrl(urlText);
    if (!url) {
        qCWarning(lcHttpClient) << "not a URL the client can send to:" << urlText;
        return false;
    }
    if (connection_) cancel();
    QByteArray bytes = body;
    bytes += QStringLiteral("--%1--%2").arg(boundary_, QLatin1String(kCrLf)).toUtf8();
    QByteArray request = requestHead("POST", *url);
    request += "Content-Type: multipart/form-data; boundary=" + boundary_.toUtf8() + kCrLf;
    request += "Accept-Charset: UTF-8\r\n";
    request += "Content-Length: " + QByteArray::number(bytes.size()) + kCrLf;
    request += kCrLf;
    request += bytes;
    return start(*url, request, kPostTimeoutMs);
}

bool HttpClient::sendSingleGet(const QString& urlText,
                               const std::optional<QList<QPair<QString, QString>>>& params) {
    QString text = urlText;
    if (params && !params->isEmpty()) {
        QStringList items;
        for (const auto& [key, value] : *params)
            items << QStringLiteral("%1=%2").arg(key, QString(value).replace(' ', '+'));
        text += QStringLiteral("?%1").arg(items.join('&'));
    }
    const std::optional<QUrl> url = makeUrl(text);
    if (!url) return false;
    qCInfo(lcHttpClient).noquote() << "Get method:\r" + url->toString(QUrl::FullyEncoded);
    if (connection_) cancel();
    return start(*url, requestHead("GET", *url) + kCrLf, kGetTimeoutMs);
}

QString HttpClient::buildPostParam(const QString& name, const QString& content) const {
    const QString crlf = QLatin1String(kCrLf);
    return QStringLiteral("--%1%2").arg(boundary_, crlf) +
           QStringLiteral("Content-Disposition: form-data; name=\"%1\"%2%3").arg(name, crlf, crlf) +
           content + crlf;
}

QByteArray HttpClient::buildFilePostParam(const QString& name, const QString& contentType,
                                          const QByteArray& data, const QString& fileName) const {
    const QString crlf = QLatin1String(kCrLf);
    QString head = QStringLiteral("--%1%2").arg(boundary_, crlf);
    head += QStringLiteral("Content-Disposition: form-data; name=\"%1\"; filename=\"%2\"%3")
                .arg(name, fileName, crlf);
    head += QStringLiteral("Content-Transfer-Encoding: binary%1").arg(crlf);
    head += QStringLiteral("Content-Type: %1%2%3").arg(contentType, crlf, crlf);
    return head.toUtf8() + data + QByteArray(kCrLf);
}

bool HttpClient::start(const QUrl& url, const QByteArray& request, int limitMs) {
    reader_.reset();
    QTcpSocket* socket = nullptr;
    if (isHttps(url)) {
        if (!QSslSocket::supportsSsl()) {
            qCWarning(lcHttpClient) << "no TLS support for" << url.toString();
            return false;
        }
        auto* tls = new QSslSocket(this);
        // The system's authorities and the host's name: an https service must prove itself.
        tls->setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket = tls;
    } else {
        socket = new QTcpSocket(this);
    }
    // Qt reads no more from the network than this until we have taken it.
    socket->setReadBufferSize(kReadChunkBytes);
    connection_ = socket;
    connect(socket, &QTcpSocket::readyRead, this, &HttpClient::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &HttpClient::onClosed);
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        // The peer closing after its reply is how a body without a length ends.
        if (e == QAbstractSocket::RemoteHostClosedError) return onClosed();
        if (QTcpSocket* s = connection_.data()) fail(s->errorString());
    });
    deadline_.start(limitMs_ > 0 ? limitMs_ : limitMs);
    const QString host = url.host();
    const auto port = static_cast<quint16>(portOf(url));
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        tls->connectToHostEncrypted(host, port);
    else
        socket->connectToHost(host, port);
    // Held by the socket until it is connected (and, for https, encrypted).
    socket->write(request);
    return true;
}

void HttpClient::onReadyRead() {
    QTcpSocket* socket = connection_.data();
    if (!socket || sender() != socket) return;
    while (connection_ && socket->bytesAvailable() > 0) {
        const QByteArray chunk = socket->read(kReadChunkBytes);
        if (chunk.isEmpty()) break;
        switch (reader_.feed(chunk.constData(), chunk.size())) {
            case HttpResponseReader::State::Reading:
                break;
            case HttpResponseReader::State::Done:
                return finish();
            case HttpResponseReader::State::Failed:
                return fail(reader_.problem());
        }
    }
}

void HttpClient::onClosed() {
    QTcpSocket* socket = connection_.data();
    if (!socket) return;
    // What came with the close is read first.
    onReadyRead();
    if (!connection_) return;
    if (reader_.finishAtClose() == HttpResponseReader::State::Done)
        finish();
    else
        fail(reader_.problem());
}

void HttpClient::finish() {
    const QByteArray body = reader_.body();
    dropConnection();
    // The delegate may start nothing on this client from here: the cancel below would drop it.
    if (delegate_ && delegate_->requestFinish) delegate_->requestFinish(body);
    cancel();
}

void HttpClient::fail(const QString& why) {
    qCInfo(lcHttpClient).noquote() << "request failed:" << why;
    cancel();
    if (delegate_ && delegate_->requestFail)
        delegate_->requestFail(QString::fromStdString(L("CONNECTION_ERROR")));
}

}  // namespace tavex
