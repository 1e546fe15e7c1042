#include "SettingFileController.h"

#include <QStringDecoder>
#include <algorithm>

#include "PrivateFiles.h"

namespace tavex {

namespace {

const QString kAssign = QStringLiteral(":=");
const QString kTerminator = QStringLiteral(";\n");

}  // namespace

SettingFileController::SettingFileController()
    : path_(applicationDataFile(QLatin1String(kFileName))) {}

SettingFileController::SettingFileController(const QString& directory)
    : path_(directory.isEmpty() ? QString()
                                : directory + QLatin1Char('/') + QLatin1String(kFileName)) {}

QString SettingFileController::filePath() const {
    return path_;
}

void SettingFileController::getTheRangesByKey(const QString& text, const QString& key,
                                              Range& keyRange, Range& valueRange) {
    const QString needle = key + kAssign;
    const qsizetype at = text.indexOf(needle, 0, Qt::CaseSensitive);
    if (at < 0) {
        keyRange = {-1, 0};
        return;
    }
    keyRange = {at, needle.size()};
    const qsizetype start = at + needle.size();
    const qsizetype end = text.indexOf(kTerminator, start, Qt::CaseSensitive);
    // A record cut short (no ";\n") runs to the end of the text, so nothing outside it is read.
    valueRange = {start, (end < 0 ? text.size() : end) - start};
}

std::optional<QString> SettingFileController::readText() const {
    const std::optional<QByteArray> bytes = readPrivateFile(filePath());
    if (!bytes) return std::nullopt;
    // Keep a leading byte-order mark as a character, so a rewrite gives back every byte.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(*bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

bool SettingFileController::writeText(const QString& text) const {
    return writePrivateFile(filePath(), text.toUtf8());
}

std::optional<QString> SettingFileController::readParamInSettingFile(const QString& key) const {
    const std::optional<QString> text = readText();
    if (!text) return std::nullopt;
    Range keyRange, valueRange;
    getTheRangesByKey(*text, key, keyRange, valueRange);
    if (keyRange.length == 0 || valueRange.length == 0) return std::nullopt;
    return text->mid(valueRange.location, valueRange.length);
}

bool SettingFileController::writeParamInSettingFile(const QString& key,
                                                    const QString& value) const {
    if (key.isEmpty() || key.contains(kAssign) || key.contains(kTerminator) ||
        value.contains(kTerminator))
        return false;
    QString text = readText().value_or(QString());
    Range keyRange, valueRange;
    getTheRangesByKey(text, key, keyRange, valueRange);
    if (keyRange.length != 0) {
        const bool terminated = valueRange.location + valueRange.length < text.size();
        text.replace(valueRange.location, valueRange.length, value);
        // The record ran to the end of the text; close it so a later append stays separate.
        if (!terminated) text += kTerminator;
    } else {
        // Close a record cut short at the end, or the new one would run into its value.
        if (!text.isEmpty() && !text.endsWith(kTerminator)) text += kTerminator;
        text += key + kAssign + value + kTerminator;
    }
    return writeText(text);
}

void SettingFileController::deleteParamInSettingFile(const QString& key) const {
    std::optional<QString> text = readText();
    if (!text) return;
    Range keyRange, valueRange;
    getTheRangesByKey(*text, key, keyRange, valueRange);
    if (keyRange.length == 0 || valueRange.length == 0) return;
    // Needle, value and ";\n"; a record cut short ends at the end of the text.
    const qsizetype count = std::min(keyRange.length + valueRange.length + kTerminator.size(),
                                     text->size() - keyRange.location);
    text->remove(keyRange.location, count);
    writeText(*text);
}

}  // namespace tavex
