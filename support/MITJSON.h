// JSON from a service's reply, over Qt's JSON reader: an object, an array, or a bare string (read
// through a one-element array, which the reader accepts as a whole document).
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace tavex {

class MITJSON {
  public:
    MITJSON() = delete;

    // No value for an absent or empty text, or one that is not JSON.
    static std::optional<QJsonValue> objectWithJSONString(const std::optional<QString>& text);
    // The bytes as UTF-8 (no value when they are not UTF-8), then as above.
    static std::optional<QJsonValue> objectWithJSONData(const QByteArray& data);
};

}  // namespace tavex
