#include "SettingFileController.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "DataFolder.h"
#include "Localization.h"
#include "PrivateFiles.h"
#include "Text.h"

namespace tavex {

namespace {

const std::string kAssign = ":=";
const std::string kTerminator = ";\n";

std::string tr(const char* text) {
    return translate("SettingFileController", text);
}

enum class TextState { Read, Missing, Unreadable, Failed };

struct LoadedText {
    TextState state = TextState::Missing;
    std::string text;
    std::string error;  // "<file>: <reason>" when Failed
};

LoadedText loadText(const std::string& path) {
    PrivateFileRead outcome = PrivateFileRead::Missing;
    std::string error;
    std::optional<std::string> bytes = readPrivateFile(path, &outcome, &error);
    switch (outcome) {
        case PrivateFileRead::Missing:
            return {};
        case PrivateFileRead::TooLarge:
            return {TextState::Unreadable, std::string(), error};
        case PrivateFileRead::Failed:
            return {TextState::Failed, std::string(), error};
        case PrivateFileRead::Read:
            break;
    }
    // A NUL byte is valid UTF-8 but never in a settings text: the file is binary, not ours.
    // A leading byte-order mark stays as it is, so a rewrite gives back every byte.
    if (bytes->find('\0') != std::string::npos || !isValidUtf8(*bytes))
        return {TextState::Unreadable, std::string(), std::string()};
    return {TextState::Read, std::move(*bytes), std::string()};
}

// Sets the unreadable file aside, once sure under the lock that no writer has replaced it with
// a good one since it was read.
void setAsideIfStillUnreadable(const std::string& path) {
    const std::unique_ptr<PrivateFileLock> lock = lockPrivateFile(path);
    if (lock && loadText(path).state == TextState::Unreadable) setAsideUnreadableFile(path);
}

// Texts that would break the record format, make the file read as binary or not as UTF-8.
bool storable(const std::string& key, const std::string& value) {
    return !key.empty() && key.find(kAssign) == std::string::npos &&
           key.find(kTerminator) == std::string::npos && key.find('\0') == std::string::npos &&
           value.find(kTerminator) == std::string::npos && value.find('\0') == std::string::npos &&
           isValidUtf8(key) && isValidUtf8(value);
}

// Replaces the key's value in place, or appends a new record.
void setRecord(std::string& text, const std::string& key, const std::string& value) {
    SettingFileController::Range keyRange, valueRange;
    SettingFileController::getTheRangesByKey(text, key, keyRange, valueRange);
    if (keyRange.length != 0) {
        const auto at = static_cast<size_t>(valueRange.location);
        const auto length = static_cast<size_t>(valueRange.length);
        const bool terminated = at + length < text.size();
        text.replace(at, length, value);
        // The record ran to the end of the text; close it so a later append stays separate.
        if (!terminated) text += kTerminator;
    } else {
        // Close a record cut short at the end, or the new one would run into its value.
        if (!text.empty() && !text.ends_with(kTerminator)) text += kTerminator;
        text += key + kAssign + value + kTerminator;
    }
}

// Removes the key's record when it holds a non-empty value; true when the text changed.
bool removeRecord(std::string& text, const std::string& key) {
    SettingFileController::Range keyRange, valueRange;
    SettingFileController::getTheRangesByKey(text, key, keyRange, valueRange);
    if (keyRange.length == 0 || valueRange.length == 0) return false;
    // Needle, value and ";\n"; a record cut short ends at the end of the text.
    const auto at = static_cast<size_t>(keyRange.location);
    const size_t count =
        std::min(static_cast<size_t>(keyRange.length + valueRange.length) + kTerminator.size(),
                 text.size() - at);
    text.erase(at, count);
    return true;
}

}  // namespace

SettingFileController::SettingFileController() : path_(applicationDataFile(kFileName)) {}

SettingFileController::SettingFileController(const std::string& directory)
    : path_(directory.empty() ? std::string() : directory + "/" + kFileName) {}

void SettingFileController::getTheRangesByKey(const std::string& text, const std::string& key,
                                              Range& keyRange, Range& valueRange) {
    const std::string needle = key + kAssign;
    const size_t at = text.find(needle);
    if (at == std::string::npos) {
        keyRange = {-1, 0};
        return;
    }
    keyRange = {static_cast<std::ptrdiff_t>(at), static_cast<std::ptrdiff_t>(needle.size())};
    const size_t start = at + needle.size();
    const size_t end = text.find(kTerminator, start);
    // A record cut short (no ";\n") runs to the end of the text, so nothing outside it is read.
    valueRange = {
        static_cast<std::ptrdiff_t>(start),
        static_cast<std::ptrdiff_t>((end == std::string::npos ? text.size() : end) - start)};
}

std::optional<std::string> SettingFileController::valueIn(const std::string& text,
                                                          const std::string& key) {
    Range keyRange, valueRange;
    getTheRangesByKey(text, key, keyRange, valueRange);
    if (keyRange.length == 0 || valueRange.length == 0) return std::nullopt;
    return text.substr(static_cast<size_t>(valueRange.location),
                       static_cast<size_t>(valueRange.length));
}

std::optional<std::string> SettingFileController::readText() const {
    struct stat st {};
    // lstat: a link in the file's place is not ours, and the read below says so.
    const bool present = !path_.empty() && ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    {
        const std::lock_guard lock(cacheMutex_);
        if (present && cache_ && cache_->device == st.st_dev && cache_->inode == st.st_ino &&
            cache_->size == st.st_size && cache_->changed.tv_sec == st.st_ctim.tv_sec &&
            cache_->changed.tv_nsec == st.st_ctim.tv_nsec)
            return cache_->text;
        cache_.reset();
    }
    // No lock: writers replace the file by an atomic rename, so a read sees one whole version.
    LoadedText loaded = loadText(path_);
    if (loaded.state == TextState::Unreadable) setAsideIfStillUnreadable(path_);
    if (loaded.state != TextState::Read) return std::nullopt;
    // Kept only when the file seen before the read is still the one there. Writers of ours
    // replace the file by a rename, so a change brings another inode; a change in place (by
    // hand) shows in the change time. A value read stale could only mislead a read, never a
    // change: every change reads the file afresh under its lock.
    struct stat after {};
    if (present && ::lstat(path_.c_str(), &after) == 0 && after.st_ino == st.st_ino &&
        after.st_dev == st.st_dev && after.st_size == st.st_size &&
        after.st_ctim.tv_sec == st.st_ctim.tv_sec && after.st_ctim.tv_nsec == st.st_ctim.tv_nsec &&
        static_cast<off_t>(loaded.text.size()) == st.st_size) {
        const std::lock_guard lock(cacheMutex_);
        cache_ = Cached{st.st_dev, st.st_ino, st.st_size, st.st_ctim, loaded.text};
    }
    return std::move(loaded.text);
}

std::optional<std::string> SettingFileController::readParamInSettingFile(
    const std::string& key) const {
    const std::optional<std::string> text = readText();
    if (!text) return std::nullopt;
    return valueIn(*text, key);
}

bool SettingFileController::writeParamInSettingFile(const std::string& key,
                                                    const std::string& value) const {
    return writeParamsInSettingFile({{key, value}});
}

bool SettingFileController::writeParamsInSettingFile(const Records& records) const {
    lastError_.clear();
    // Bad texts are refused before the folder or the lock is touched.
    if (!allStorable(records)) return false;
    if (records.empty() && !path_.empty()) return true;
    return change([&records](const Lookup&) { return records; }, nullptr);
}

bool SettingFileController::changeParamsInSettingFile(const Decide& decide) const {
    lastError_.clear();
    return change(decide, nullptr);
}

bool SettingFileController::deleteParamInSettingFile(const std::string& key) const {
    lastError_.clear();
    return change(nullptr, &key);
}

bool SettingFileController::allStorable(const Records& records) const {
    for (const auto& [key, value] : records) {
        if (!storable(key, value)) {
            lastError_ = arg(tr("%1: the setting \"%2\" cannot be stored (a key must not be empty "
                                "or hold \":=\", \";\\n\" or NUL; a value must not hold \";\\n\" "
                                "or NUL)"),
                             {path_, toValidUtf8(key)});
            return false;
        }
    }
    return true;
}

bool SettingFileController::change(const Decide& decide, const std::string* deleteKey) const {
    if (path_.empty()) {
        lastError_ = tr("There is no data folder to keep the settings in.");
        return false;
    }
    if (deleteKey) {
        // A delete makes no folder or lock for a file that is not there or lacks the record.
        LoadedText peek = loadText(path_);
        if (peek.state == TextState::Missing) return true;
        if (peek.state == TextState::Read && !removeRecord(peek.text, *deleteKey)) return true;
    }
    if (!ensurePrivateDirectory(parentFolder(path_), &lastError_)) return false;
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
        lastError_ = arg(tr("%1: it cannot be read, and it could not be set aside"), {path_});
        return false;
    }
    const bool existed = loaded.state == TextState::Read;
    std::string text = existed ? std::move(loaded.text) : std::string();
    const std::string before = text;
    if (deleteKey) {
        if (!removeRecord(text, *deleteKey)) return true;
    } else {
        // What the decision reads is the text under this lock: no writer can come between.
        const Lookup current = [&text](const std::string& key) { return valueIn(text, key); };
        const Records records = decide(current);
        if (records.empty()) return true;
        if (!allStorable(records)) return false;
        for (const auto& [key, value] : records) setRecord(text, key, value);
    }
    // Records that hold what the file holds already: nothing to write, nothing to flush.
    if (existed && text == before) return true;
    {
        const std::lock_guard cacheLock(cacheMutex_);
        cache_.reset();
    }
    return writePrivateFile(path_, text, &lastError_);
}

}  // namespace tavex
