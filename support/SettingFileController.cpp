#include "SettingFileController.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>
#include <memory>
#include <utility>

#include "PrivateFiles.h"

namespace tavex {

namespace {

const QString kAssign = QStringLiteral(":=");
const QString kTerminator = QStringLiteral(";\n");

QString tr(const char* text) {
    return QCoreApplication::translate("SettingFileController", text);
}

enum class TextState { Read, Missing, Unreadable, Failed };

struct LoadedText {
    TextState state = TextState::Missing;
    QString text;
    QString error;  // "<file>: <reason>" when Failed
};

LoadedText loadText(const QString& path) {
    PrivateFileRead outcome = PrivateFileRead::Missing;
    QString error;
    const std::optional<QByteArray> bytes = readPrivateFile(path, &outcome, &error);
    switch (outcome) {
        case PrivateFileRead::Missing:
            return {};
        case PrivateFileRead::TooLarge:
            return {TextState::Unreadable, QString(), error};
        case PrivateFileRead::Failed:
            return {TextState::Failed, QString(), error};
        case PrivateFileRead::Read:
            break;
    }
    // A NUL byte is valid UTF-8 but never in a settings text: the file is binary, not ours.
    if (bytes->contains('\0')) return {TextState::Unreadable, QString(), QString()};
    // Keep a leading byte-order mark as a character, so a rewrite gives back every byte.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(*bytes);
    if (decoder.hasError()) return {TextState::Unreadable, QString(), QString()};
    return {TextState::Read, std::move(text), QString()};
}

// Sets the unreadable file aside, once sure under the lock that no writer has replaced it with
// a good one since it was read.
void setAsideIfStillUnreadable(const QString& path) {
    const std::unique_ptr<PrivateFileLock> lock = lockPrivateFile(path);
    if (lock && loadText(path).state == TextState::Unreadable) setAsideUnreadableFile(path);
}

// Texts that would break the record format, or make the file read as binary.
bool storable(const QString& key, const QString& value) {
    const QChar nul(u'\0');
    return !key.isEmpty() && !key.contains(kAssign) && !key.contains(kTerminator) &&
           !key.contains(nul) && !value.contains(kTerminator) && !value.contains(nul);
}

// Replaces the key's value in place, or appends a new record.
void setRecord(QString& text, const QString& key, const QString& value) {
    SettingFileController::Range keyRange, valueRange;
    SettingFileController::getTheRangesByKey(text, key, keyRange, valueRange);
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
}

// Removes the key's record when it holds a non-empty value; true when the text changed.
bool removeRecord(QString& text, const QString& key) {
    SettingFileController::Range keyRange, valueRange;
    SettingFileController::getTheRangesByKey(text, key, keyRange, valueRange);
    if (keyRange.length == 0 || valueRange.length == 0) return false;
    // Needle, value and ";\n"; a record cut short ends at the end of the text.
    const qsizetype count = std::min(keyRange.length + valueRange.length + kTerminator.size(),
                                     text.size() - keyRange.location);
    text.remove(keyRange.location, count);
    return true;
}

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

std::optional<QString> SettingFileController::readParamInSettingFile(const QString& key) const {
    // No lock: writers replace the file by an atomic rename, so a read sees one whole version.
    const LoadedText loaded = loadText(path_);
    if (loaded.state == TextState::Unreadable) setAsideIfStillUnreadable(path_);
    if (loaded.state != TextState::Read) return std::nullopt;
    Range keyRange, valueRange;
    getTheRangesByKey(loaded.text, key, keyRange, valueRange);
    if (keyRange.length == 0 || valueRange.length == 0) return std::nullopt;
    return loaded.text.mid(valueRange.location, valueRange.length);
}

bool SettingFileController::writeParamInSettingFile(const QString& key,
                                                    const QString& value) const {
    return writeParamsInSettingFile({{key, value}});
}

bool SettingFileController::writeParamsInSettingFile(
    const QList<QPair<QString, QString>>& records) const {
    lastError_.clear();
    // Bad texts are refused before the folder or the lock is touched.
    if (!allStorable(records)) return false;
    if (records.isEmpty() && !path_.isEmpty()) return true;
    return change([&records](const Lookup&) { return records; }, nullptr);
}

bool SettingFileController::changeParamsInSettingFile(const Decide& decide) const {
    lastError_.clear();
    return change(decide, nullptr);
}

bool SettingFileController::deleteParamInSettingFile(const QString& key) const {
    lastError_.clear();
    return change(nullptr, &key);
}

QString SettingFileController::noFolder() {
    return tr("There is no data folder to keep the settings in.");
}

bool SettingFileController::allStorable(const QList<QPair<QString, QString>>& records) const {
    for (const auto& [key, value] : records) {
        if (!storable(key, value)) {
            lastError_ = tr("%1: the setting \"%2\" cannot be stored (a key must not be empty or "
                            "hold \":=\", \";\\n\" or NUL; a value must not hold \";\\n\" or NUL)")
                             .arg(path_, key);
            return false;
        }
    }
    return true;
}

bool SettingFileController::change(const Decide& decide, const QString* deleteKey) const {
    if (path_.isEmpty()) {
        lastError_ = noFolder();
        return false;
    }
    if (deleteKey) {
        // A delete makes no folder or lock for a file that is not there or lacks the record.
        LoadedText peek = loadText(path_);
        if (peek.state == TextState::Missing) return true;
        if (peek.state == TextState::Read && !removeRecord(peek.text, *deleteKey)) return true;
    }
    if (!ensurePrivateDirectory(QFileInfo(path_).absolutePath(), &lastError_)) return false;
    const std::unique_ptr<PrivateFileLock> lock = lockPrivateFile(path_, &lastError_);
    if (!lock) return false;
    // A write killed half-way left its temporary copy (with the coded password) beside the file.
    removeStaleTemporaryFiles(path_);
    LoadedText loaded = loadText(path_);
    if (loaded.state == TextState::Failed) {
        // Writing now would drop every other record of a file that may be fine.
        lastError_ = loaded.error;
        return false;
    }
    if (loaded.state == TextState::Unreadable && !setAsideUnreadableFile(path_)) {
        lastError_ = tr("%1: it cannot be read, and it could not be set aside").arg(path_);
        return false;
    }
    QString text = loaded.state == TextState::Read ? loaded.text : QString();
    if (deleteKey) {
        if (!removeRecord(text, *deleteKey)) return true;
    } else {
        // What the decision reads is the text under this lock: no writer can come between.
        const Lookup current = [&text](const QString& key) -> std::optional<QString> {
            Range keyRange, valueRange;
            getTheRangesByKey(text, key, keyRange, valueRange);
            if (keyRange.length == 0 || valueRange.length == 0) return std::nullopt;
            return text.mid(valueRange.location, valueRange.length);
        };
        const QList<QPair<QString, QString>> records = decide(current);
        if (records.isEmpty()) return true;
        if (!allStorable(records)) return false;
        for (const auto& [key, value] : records) setRecord(text, key, value);
    }
    return writePrivateFile(path_, text.toUtf8(), &lastError_);
}

}  // namespace tavex
