#include "HttpClient.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "Localization.h"

Q_LOGGING_CATEGORY(lcHttpClient, "tavex.support.http")

namespace tavex {

namespace {

constexpr const char* kCrLf = "\r\n";

// The URL text with what may not stand in a URL (spaces, non-ASCII) percent-escaped as UTF-8 and
// the reserved characters left alone; only http and https are handled.
std::optional<QUrl> makeUrl(const QString& text) {
    QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    return url;
}

bool gotHttpResponse(QNetworkReply::NetworkError e) {
    // Qt reports an HTTP status of 4xx or 5xx as an error of these two ranges; the body still
    // came, and the caller wants it whatever the status.
    return e == QNetworkReply::NoError ||
           (e >= QNetworkReply::ContentAccessDenied && e <= QNetworkReply::UnknownContentError) ||
           (e >= QNetworkReply::InternalServerError && e <= QNetworkReply::UnknownServerError);
}

}  // namespace

HttpClient::HttpClient(QObject* parent, Clock clock)
    : QObject(parent), manager_(new QNetworkAccessManager(this)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return QDateTime::currentSecsSinceEpoch(); };
    // The services answer at once or not at all; a cookie jar or cache would only keep state.
    manager_->setCookieJar(nullptr);
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        qCInfo(lcHttpClient) << "request took longer than its limit: dropped";
        fail();
    });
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

void HttpClient::cancel() {
    deadline_.stop();
    if (QNetworkReply* reply = connection_.data()) {
        connection_.clear();
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    resultData_.clear();
    resetBoundary();
}

bool HttpClient::sendSinglePost(const QString& urlText, const QByteArray& body) {
    const std::optional<QUrl> url = makeUrl(urlText);
    if (!url) {
        qCWarning(lcHttpClient) << "not a URL the client can send to:" << urlText;
        return false;
    }
    if (connection_) cancel();
    QNetworkRequest request(*url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("multipart/form-data; boundary=%1").arg(boundary_));
    request.setRawHeader("Accept-Charset", "UTF-8");
    request.setTransferTimeout(limitMs_ > 0 ? limitMs_ : kPostTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QByteArray bytes = body;
    bytes += QStringLiteral("--%1--%2").arg(boundary_, QLatin1String(kCrLf)).toUtf8();
    return start(manager_->post(request, bytes), kPostTimeoutMs);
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
    QNetworkRequest request(*url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(limitMs_ > 0 ? limitMs_ : kGetTimeoutMs);
    return start(manager_->get(request), kGetTimeoutMs);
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

bool HttpClient::start(QNetworkReply* reply, int limitMs) {
    if (!reply) return false;
    resultData_.clear();
    connection_ = reply;
    deadline_.start(limitMs_ > 0 ? limitMs_ : limitMs);
    connect(reply, &QNetworkReply::readyRead, this, &HttpClient::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &HttpClient::onFinished);
    return true;
}

void HttpClient::onReadyRead() {
    QNetworkReply* reply = connection_.data();
    if (reply && sender() == reply) takeData(reply);
}

bool HttpClient::takeData(QNetworkReply* reply) {
    const QByteArray chunk = reply->readAll();
    if (resultData_.size() + chunk.size() > kMaxResponseBytes) {
        qCWarning(lcHttpClient) << "reply larger than" << kMaxResponseBytes << "bytes: dropped";
        fail();
        return false;
    }
    resultData_ += chunk;
    return true;
}

void HttpClient::onFinished() {
    QNetworkReply* reply = connection_.data();
    if (!reply || sender() != reply) return;
    if (!takeData(reply)) return;
    if (!gotHttpResponse(reply->error()) ||
        !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        qCInfo(lcHttpClient) << "request failed:" << reply->errorString();
        fail();
        return;
    }
    const QByteArray body = resultData_;
    // The delegate may start nothing on this client from here: the cancel below would drop it.
    if (delegate_ && delegate_->requestFinish) delegate_->requestFinish(body);
    cancel();
}

void HttpClient::fail() {
    cancel();
    if (delegate_ && delegate_->requestFail) delegate_->requestFail(L("CONNECTION_ERROR"));
}

}  // namespace tavex
