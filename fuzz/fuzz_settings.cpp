// The settings file reader: the input is the bytes of a settings file. Every input is decoded as
// the reader decodes a file and looked up in memory for each key the fronts use; some inputs (all
// of them when replaying a corpus) also go through the file itself: the input is written as the
// file, one key read back, one value written and read again. Disk work on every input would cut
// the rate several times over, and the in-memory lookup is where the input's shape matters.
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "FuzzCheck.h"
#include "PrivateFiles.h"
#include "SettingFileController.h"

using tavex::SettingFileController;

namespace {

// The keys the fronts keep, and a few that are made of the format's own characters.
const char* const kKeys[] = {
    "TavexUrl",
    "TavexUsername",
    "TavexPass",
    "TavexRememberPass",
    "TavexSignIn",
    "TavexReconnect",
    "TavexLoggedOut",
    "a",
    ":",
    ";",
    "\n",
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

const QString kTerminator = QStringLiteral(";\n");

// The file's text as the reader makes it, or no value for a file it sets aside as not ours.
std::optional<QString> decodeAsReader(const QByteArray& bytes) {
    if (bytes.contains('\0')) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// Where `key`'s record lies in `text` and the value readParamInSettingFile has to give for it,
// found by the in-memory lookup, whose ranges are checked on the way.
struct Record {
    qsizetype begin = -1;  // where "key:=" starts; -1 when the key is not in the text
    qsizetype end = 0;     // past the value's ";\n", or the end of a record cut short
    std::optional<QString> value;
};

Record lookUp(const QString& text, const QString& key) {
    const SettingFileController::Range untouched{-7, -7};
    SettingFileController::Range keyRange, valueRange = untouched;
    SettingFileController::getTheRangesByKey(text, key, keyRange, valueRange);
    if (keyRange.length == 0) {
        fuzzRequire(
            valueRange.location == untouched.location && valueRange.length == untouched.length,
            "a key not found leaves the value range alone");
        return {};
    }
    fuzzRequire(keyRange.location >= 0 && keyRange.length == key.size() + 2 &&
                    keyRange.location + keyRange.length <= text.size(),
                "the key range lies within the text");
    fuzzRequire(text.mid(keyRange.location, keyRange.length) == key + QStringLiteral(":="),
                "the key range holds the key and :=");
    fuzzRequire(valueRange.location == keyRange.location + keyRange.length &&
                    valueRange.length >= 0 &&
                    valueRange.location + valueRange.length <= text.size(),
                "the value range follows the key within the text");
    const QString value = text.mid(valueRange.location, valueRange.length);
    fuzzRequire(!value.contains(kTerminator), "a value never holds ;\\n");
    const qsizetype end = valueRange.location + valueRange.length;
    fuzzRequire(end == text.size() || text.mid(end, 2) == kTerminator,
                "a value ends at ;\\n or at the end of the text");
    return {keyRange.location, std::min(end + 2, text.size()),
            value.isEmpty() ? std::nullopt : std::optional<QString>(value)};
}

// A private folder for the whole run: the file, its lock and anything set aside.
const QString& folder() {
    static QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "fuzz_settings: no temporary folder\n");
        std::abort();
    }
    static const QString path = dir.path();
    return path;
}

bool putFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

// A value for the write, taken from the input so that it can hold the format's characters;
// never a broken surrogate pair, which no one can type and UTF-8 cannot keep.
QString valueFrom(const QString& text) {
    qsizetype from = text.size() / 3;
    if (from > 0 && text.at(from).isLowSurrogate()) ++from;
    qsizetype count = std::min<qsizetype>(40, text.size() - from);
    if (count > 0 && text.at(from + count - 1).isHighSurrogate()) --count;
    return text.mid(from, count);
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void throughTheFile(const QByteArray& bytes, const std::optional<QString>& text, size_t pick) {
    const SettingFileController settings(folder());
    const QString path = settings.filePath();
    const QString aside = path + QStringLiteral(".unreadable");
    // Whatever the last input set aside would otherwise be replaced by this one's, unnoticed.
    QFile::remove(aside);
    fuzzRequire(putFile(path, bytes), "the input is written as the file");
    const QString key = QString::fromLatin1(kKeys[pick % kKeyCount]);

    const std::optional<QString> read = settings.readParamInSettingFile(key);
    const bool setAside = !tavex::takeFileNotices().isEmpty();
    if (text) {
        fuzzRequire(read == lookUp(*text, key).value, "the file reads as its text is looked up");
        fuzzRequire(!setAside, "a readable file stays in place");
    } else {
        fuzzRequire(!read, "a file that is not ours gives no value");
        fuzzRequire(setAside && !QFileInfo::exists(path) && QFileInfo::exists(aside),
                    "a file that is not ours is set aside with a notice");
    }

    const QString value = valueFrom(text.value_or(QString()));
    const bool storable = !value.contains(kTerminator);
    fuzzRequire(settings.writeParamInSettingFile(key, value) == storable,
                "a value is stored unless it holds ;\\n");
    if (!storable) {
        fuzzRequire(settings.lastError().contains(path), "a refusal names the file");
        fuzzRequire(fileBytes(path) == bytes, "a refused write leaves the file as it was");
        return;
    }
    fuzzRequire(settings.readParamInSettingFile(key) ==
                    (value.isEmpty() ? std::nullopt : std::optional<QString>(value)),
                "a stored value reads back");
    fuzzRequire(tavex::takeFileNotices().isEmpty(), "what the writer leaves is readable");
    if (!text) return;
    // Records wholly before the changed one (all of them, when it is appended) keep their
    // values; later ones may legitimately be found inside the new value.
    const std::optional<QString> written = decodeAsReader(fileBytes(path));
    fuzzRequire(written.has_value(), "the written file decodes");
    const Record changed = lookUp(*text, key);
    for (const char* other : kKeys) {
        const Record before = lookUp(*text, QString::fromLatin1(other));
        if (before.begin < 0 || (changed.begin >= 0 && before.end > changed.begin)) continue;
        fuzzRequire(lookUp(*written, QString::fromLatin1(other)).value == before.value,
                    "a record before the changed one keeps its value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<QString> text = decodeAsReader(bytes);
    if (text) {
        for (const char* key : kKeys) lookUp(*text, QString::fromLatin1(key));
    }

    // A cheap hash of the input picks the key and, while fuzzing, one input in eight for the
    // file's own path, the same for the same input each time.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
#ifdef TAVEX_FUZZ_CORPUS
    const bool onDisk = true;
#else
    const bool onDisk = hash % 8 == 0;
#endif
    if (onDisk) throughTheFile(bytes, text, hash >> 3);
    return 0;
}
