// Texts across the line between code on Qt's strings and the core's UTF-8 std::string.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include "Localization.h"

namespace tavex {

inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
inline std::optional<QString> qs(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return QString::fromStdString(*text);
}
inline QStringList qs(const std::vector<std::string>& texts) {
    QStringList out;
    for (const std::string& t : texts) out << QString::fromStdString(t);
    return out;
}
inline std::string ss(const QString& text) {
    return text.toStdString();
}
inline std::optional<std::string> ss(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    return text->toStdString();
}

// The message key's text (Localization's L) as a QString.
inline QString qL(std::string_view key) {
    return QString::fromStdString(L(key));
}

}  // namespace tavex
