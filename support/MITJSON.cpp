#include "MITJSON.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

namespace tavex {

namespace {

std::optional<QJsonValue> parse(const QByteArray& utf8) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(utf8, &error);
    if (error.error != QJsonParseError::NoError) return std::nullopt;
    if (doc.isObject()) return QJsonValue(doc.object());
    if (doc.isArray()) return QJsonValue(doc.array());
    return std::nullopt;
}

}  // namespace

std::optional<QJsonValue> MITJSON::objectWithJSONString(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return std::nullopt;
    const QByteArray utf8 = text->toUtf8();
    if (auto v = parse(utf8)) return v;
    if (!text->startsWith('"')) return std::nullopt;
    // A bare string stands as a whole document: read it as the one element of an array.
    const std::optional<QJsonValue> wrapped = parse('[' + utf8 + ']');
    if (!wrapped || !wrapped->isArray() || wrapped->toArray().isEmpty()) return std::nullopt;
    return wrapped->toArray().first();
}

std::optional<QJsonValue> MITJSON::objectWithJSONData(const QByteArray& data) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(data);
    if (decoder.hasError()) return std::nullopt;
    return objectWithJSONString(text);
}

}  // namespace tavex
