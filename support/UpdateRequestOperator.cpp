#include "UpdateRequestOperator.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include "MITJSON.h"
#include "Utilities.h"

Q_LOGGING_CATEGORY(lcUpdateRequest, "tavex.support.push")

namespace tavex {

namespace {

// The member's text, or no value when it is absent or not a JSON string.
std::optional<QString> textOf(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

QByteArray compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace

UpdateRequestOperator::UpdateRequestOperator(Config config, QObject* parent,
                                             HttpClient::Clock clock)
    : QObject(parent), config_(std::move(config)), _httpClient(new HttpClient(this, clock)) {
    clientDelegate_.requestFinish = [this](const QByteArray& body) { requestFinish(body); };
    clientDelegate_.requestFail = [this](const QString& message) { requestFail(message); };
    _httpClient->setDelegate(&clientDelegate_);
}

UpdateRequestOperator::~UpdateRequestOperator() {
    _httpClient->setDelegate(nullptr);
    _delegate = nullptr;
}

QString UpdateRequestOperator::bit32TokenId(const std::optional<QString>& deviceId) {
    QString token = deviceId.value_or(QString());
    token.remove('-');
    if (token.size() != 32) token = (token + QString(40, '0')).left(32);
    return token;
}

QString UpdateRequestOperator::checkCode(const QString& token, const QString& chanllenge,
                                         const QString& secret) {
    const std::string secretDigest = Utilities::MD5StringOfString(secret.toStdString());
    return QString::fromStdString(Utilities::MD5StringOfString(
        QStringLiteral("%1%2%3")
            .arg(token, chanllenge, QString::fromStdString(secretDigest))
            .toStdString()));
}

QByteArray UpdateRequestOperator::registrationBody(const QString& chanllenge) const {
    const QString token = bit32TokenId();
    const QJsonObject body{
        {"appid",
         QString::fromStdString(Utilities::MD5StringOfString(config_.accountId.toStdString()))},
        {"checkcode", checkCode(token, chanllenge, config_.secret)},
        {"model", config_.model},
        {"system", config_.system},
        {"appver", config_.appver},
    };
    return compact(QJsonObject{{"cmd", "register"}, {"tokenid", token}, {"body", body}});
}

void UpdateRequestOperator::cancel() {
    ++generation_;
    _status = Idle;
    _httpClient->cancel();
}

void UpdateRequestOperator::getChanllenge() {
    cancel();
    _status = WaitingForChallenge;
    const QByteArray body = compact(QJsonObject{{"cmd", "getclientchanllenge"}});
    if (!_httpClient->sendSinglePost(config_.serviceUrl, body)) endWithoutOffer();
}

void UpdateRequestOperator::registTokenId(const QString& chanllenge) {
    cancel();
    _status = WaitingForRegistration;
    if (!_httpClient->sendSinglePost(config_.serviceUrl, registrationBody(chanllenge)))
        endWithoutOffer();
}

void UpdateRequestOperator::requestFinish(const QByteArray& body) {
    const std::optional<QJsonValue> reply = MITJSON::objectWithJSONData(body);
    switch (_status) {
        case WaitingForChallenge:
            handleGetChallenge(reply);
            break;
        case WaitingForRegistration:
            handleRegistTokenId(reply);
            break;
        case Idle:
            break;
    }
}

void UpdateRequestOperator::requestFail(const QString& message) {
    qCInfo(lcUpdateRequest) << "error" << message;
    endWithoutOffer();
}

void UpdateRequestOperator::endWithoutOffer() {
    if (_delegate && _delegate->ended) _delegate->ended();
}

void UpdateRequestOperator::handleGetChallenge(const std::optional<QJsonValue>& reply) {
    const QJsonObject o = reply && reply->isObject() ? reply->toObject() : QJsonObject();
    const std::optional<QString> ret = textOf(o, "ret");
    const std::optional<QString> chanllenge = textOf(o, "chanllenge");
    if (ret != QLatin1String("0") || !chanllenge) {
        endWithoutOffer();
        return;
    }
    // Not from inside the client's finish event: the client cancels itself right after it.
    const quint64 generation = generation_;
    const QString c = *chanllenge;
    QMetaObject::invokeMethod(
        this,
        [this, generation, c] {
            if (generation == generation_ && _status == WaitingForChallenge) registTokenId(c);
        },
        Qt::QueuedConnection);
}

void UpdateRequestOperator::handleRegistTokenId(const std::optional<QJsonValue>& reply) {
    const QJsonObject o = reply && reply->isObject() ? reply->toObject() : QJsonObject();
    const QJsonValue body = o.value(QLatin1String("body"));
    if (textOf(o, "ret") != QLatin1String("0") || !body.isObject()) {
        endWithoutOffer();
        return;
    }
    const QJsonObject b = body.toObject();
    const bool force = textOf(b, "isforceupgrade") == QLatin1String("1");
    if (_delegate && _delegate->hasNewVersion)
        _delegate->hasNewVersion(textOf(b, "applastver"), textOf(b, "apppkgurl"),
                                 textOf(b, "appverdesc"), force);
    else
        endWithoutOffer();
}

}  // namespace tavex
