// The application's few persistent settings, kept as "key:=value;\n" records in one small UTF-8
// text file. Nothing is cached: every call reads the whole file afresh and every change writes
// the whole file back atomically, so the file is the only store. Several processes share the
// file (the keep-alive, one-shot commands, the window): every change reads, modifies and writes
// it under the file's lock, so no process's change is lost to another's. A file that is not
// ours to read (not UTF-8, NUL bytes, over the size limit) is set aside as
// "<file>.unreadable" with a notice (takeFileNotices()) rather than silently replaced.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>

namespace tavex {

class SettingFileController {
  public:
    // A run of characters in the file's text: where it starts and how long it is.
    struct Range {
        qsizetype location = 0;
        qsizetype length = 0;
    };

    // The file lives in the per-user application data folder (QStandardPaths'
    // AppDataLocation, which honours XDG_DATA_HOME). Fronts set the application name "tavex"
    // (and no organisation) before making one, so the command line and the window share it.
    SettingFileController();
    // The file lives in `directory`; tests and developer setups use this.
    explicit SettingFileController(const QString& directory);

    static constexpr const char* kFileName = "TavexConfig";

    // Empty when there is no data folder (no home directory): reads find nothing and writes
    // fail.
    QString filePath() const;

    // Finds the first "key:=" in `text` (case-sensitive, anywhere, not only at a line start).
    // keyRange gets its place, or length 0 when there is none; then valueRange gets the value
    // after it up to the next ";\n". A record cut short before its ";\n" has a value running to
    // the end of the text. valueRange is left untouched when the key is not found.
    static void getTheRangesByKey(const QString& text, const QString& key, Range& keyRange,
                                  Range& valueRange);

    // The stored value, or no value when the file, the key or a non-empty value is missing.
    std::optional<QString> readParamInSettingFile(const QString& key) const;
    // Replaces the key's value in place, or appends a new record; true when the file was
    // written. A key that is empty or holds ":=" or ";\n", or a value holding ";\n", would
    // break the record format and is refused (false, nothing written).
    bool writeParamInSettingFile(const QString& key, const QString& value) const;
    // Sets several keys, in order, as writeParamInSettingFile does one, with one read and one
    // atomic write: all of them are stored or none. One bad key or value refuses the whole write.
    bool writeParamsInSettingFile(const QList<QPair<QString, QString>>& records) const;

    // A value as the file holds it under the lock, or no value as a read would give.
    using Lookup = std::function<std::optional<QString>(const QString& key)>;
    using Decide = std::function<QList<QPair<QString, QString>>(const Lookup& current)>;
    // Under the file's lock: reads the file, lets `decide` choose the records to set from what
    // the file holds now, and writes them as writeParamsInSettingFile does (all or none).
    // Nothing is written when it chooses none. What `decide` read stays true until the write,
    // since no other writer can come between (a switch read and a record written by it).
    bool changeParamsInSettingFile(const Decide& decide) const;
    // Removes the key's whole record when it holds a non-empty value; otherwise leaves the file
    // as it is. False only when a needed change could not be written (see lastError()).
    bool deleteParamInSettingFile(const QString& key) const;

    // Why the last write or delete failed ("<file>: <reason>"); empty after a success.
    QString lastError() const { return lastError_; }

  private:
    bool change(const Decide& decide, const QString* deleteKey) const;
    bool allStorable(const QList<QPair<QString, QString>>& records) const;
    static QString noFolder();

    QString path_;
    mutable QString lastError_;
};

}  // namespace tavex
