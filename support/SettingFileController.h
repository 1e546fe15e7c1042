// The application's few persistent settings, kept as "key:=value;\n" records in one small UTF-8
// text file. The file is the only store: every change writes the whole file back atomically,
// and a read answers from the text last read only while the file is the same one (same inode,
// size and change time: writers replace it by a rename), so that the several reads of one
// command cost one look at the file's attributes each, and one reading. Several
// processes share the file (the keep-alive, one-shot commands, the window): every change reads,
// modifies and writes it under the file's lock, so no process's change is lost to another's. A file
// that is not ours to read (not UTF-8, NUL bytes, over the size limit) is set aside as
// "<file>.unreadable" with a notice (takeFileNotices()) rather than silently replaced.
// Keys and values are UTF-8 texts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavex {

class SettingFileController {
  public:
    // A run of bytes in the file's text: where it starts and how long it is.
    struct Range {
        std::ptrdiff_t location = 0;
        std::ptrdiff_t length = 0;
    };
    using Record = std::pair<std::string, std::string>;
    using Records = std::vector<Record>;

    // The file lives in the per-user application data folder (applicationDataFolder(), which
    // honours XDG_DATA_HOME), shared by the command line and the window.
    SettingFileController();
    // The file lives in `directory`; tests and developer setups use this.
    explicit SettingFileController(const std::string& directory);

    static constexpr const char* kFileName = "TavexConfig";

    // Empty when there is no data folder (no home directory): reads find nothing and writes
    // fail.
    const std::string& filePath() const { return path_; }

    // Finds the first "key:=" in `text` (case-sensitive, anywhere, not only at a line start).
    // keyRange gets its place, or length 0 when there is none; then valueRange gets the value
    // after it up to the next ";\n". A record cut short before its ";\n" has a value running to
    // the end of the text. valueRange is left untouched when the key is not found.
    static void getTheRangesByKey(const std::string& text, const std::string& key, Range& keyRange,
                                  Range& valueRange);

    // The stored value, or no value when the file, the key or a non-empty value is missing.
    std::optional<std::string> readParamInSettingFile(const std::string& key) const;
    // Replaces the key's value in place, or appends a new record; true when the file was
    // written. A key that is empty or holds ":=" or ";\n", or a value holding ";\n", would
    // break the record format and is refused (false, nothing written).
    bool writeParamInSettingFile(const std::string& key, const std::string& value) const;
    // Sets several keys, in order, as writeParamInSettingFile does one, with one read and one
    // atomic write: all of them are stored or none. One bad key or value refuses the whole write.
    bool writeParamsInSettingFile(const Records& records) const;

    // A value as the file holds it under the lock, or no value as a read would give.
    using Lookup = std::function<std::optional<std::string>(const std::string& key)>;
    using Decide = std::function<Records(const Lookup& current)>;
    // Under the file's lock: reads the file, lets `decide` choose the records to set from what
    // the file holds now, and writes them as writeParamsInSettingFile does (all or none).
    // Nothing is written when it chooses none, or when the records change nothing. What
    // `decide` read stays true until the write, since no other writer can come between (a
    // switch read and a record written by it).
    bool changeParamsInSettingFile(const Decide& decide) const;
    // Removes the key's whole record when it holds a non-empty value; otherwise leaves the file
    // as it is. False only when a needed change could not be written (see lastError()).
    bool deleteParamInSettingFile(const std::string& key) const;

    // The whole text as one read saw it, for a caller that looks up several keys from one read
    // (a command reads the file once); no value when there is no readable file.
    std::optional<std::string> readText() const;
    // The value of `key` in a text readText() gave, by the rules of readParamInSettingFile.
    static std::optional<std::string> valueIn(const std::string& text, const std::string& key);

    // Why the last write or delete failed ("<file>: <reason>"); empty after a success.
    const std::string& lastError() const { return lastError_; }

  private:
    bool change(const Decide& decide, const std::string* deleteKey) const;
    bool allStorable(const Records& records) const;

    // What the last read found, and the file it found it in.
    struct Cached {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec changed{};
        std::string text;
    };

    std::string path_;
    mutable std::string lastError_;
    mutable std::mutex cacheMutex_;
    mutable std::optional<Cached> cache_;
};

}  // namespace tavex
