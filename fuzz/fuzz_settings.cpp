// The settings file reader: the input is the bytes of a settings file. Every input is decoded as
// the reader decodes a file and looked up in memory for each key the fronts use; some inputs (all
// of them when replaying a corpus) also go through the file itself: the input is written as the
// file, one key read back, one value written and read again. Disk work on every input would cut
// the rate several times over, and the in-memory lookup is where the input's shape matters.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "FuzzCheck.h"
#include "PrivateFiles.h"
#include "SettingFileController.h"
#include "Text.h"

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

const std::string kTerminator = ";\n";

// The file's text as the reader takes it, or no value for a file it sets aside as not ours.
std::optional<std::string> decodeAsReader(const std::string& bytes) {
    if (bytes.find('\0') != std::string::npos || !tavex::isValidUtf8(bytes)) return std::nullopt;
    return bytes;
}

// Where `key`'s record lies in `text` and the value readParamInSettingFile has to give for it,
// found by the in-memory lookup, whose ranges are checked on the way.
struct Record {
    std::ptrdiff_t begin = -1;  // where "key:=" starts; -1 when the key is not in the text
    std::ptrdiff_t end = 0;     // past the value's ";\n", or the end of a record cut short
    std::optional<std::string> value;
};

Record lookUp(const std::string& text, const std::string& key) {
    const auto size = static_cast<std::ptrdiff_t>(text.size());
    const SettingFileController::Range untouched{-7, -7};
    SettingFileController::Range keyRange, valueRange = untouched;
    SettingFileController::getTheRangesByKey(text, key, keyRange, valueRange);
    if (keyRange.length == 0) {
        fuzzRequire(
            valueRange.location == untouched.location && valueRange.length == untouched.length,
            "a key not found leaves the value range alone");
        return {};
    }
    fuzzRequire(keyRange.location >= 0 &&
                    keyRange.length == static_cast<std::ptrdiff_t>(key.size()) + 2 &&
                    keyRange.location + keyRange.length <= size,
                "the key range lies within the text");
    fuzzRequire(text.substr(static_cast<size_t>(keyRange.location),
                            static_cast<size_t>(keyRange.length)) == key + ":=",
                "the key range holds the key and :=");
    fuzzRequire(valueRange.location == keyRange.location + keyRange.length &&
                    valueRange.length >= 0 && valueRange.location + valueRange.length <= size,
                "the value range follows the key within the text");
    const std::string value = text.substr(static_cast<size_t>(valueRange.location),
                                          static_cast<size_t>(valueRange.length));
    fuzzRequire(value.find(kTerminator) == std::string::npos, "a value never holds ;\\n");
    const std::ptrdiff_t end = valueRange.location + valueRange.length;
    fuzzRequire(end == size || text.substr(static_cast<size_t>(end), 2) == kTerminator,
                "a value ends at ;\\n or at the end of the text");
    return {keyRange.location, std::min(end + 2, size),
            value.empty() ? std::nullopt : std::optional<std::string>(value)};
}

// A private folder for the whole run: the file, its lock and anything set aside.
// A private folder for the whole run: the file, its lock and anything set aside. Removed at
// exit with what is in it.
struct Folder {
    Folder() {
        char name[] = "/tmp/fuzz_settings.XXXXXX";
        if (!::mkdtemp(name)) {
            std::fprintf(stderr, "fuzz_settings: no temporary folder\n");
            std::abort();
        }
        path = name;
    }
    ~Folder() {
        for (const char* leftover :
             {"/TavexConfig", "/TavexConfig.lock", "/TavexConfig.unreadable"})
            ::unlink((path + leftover).c_str());
        ::rmdir(path.c_str());
    }
    std::string path;
};

const std::string& folder() {
    static Folder dir;
    return dir.path;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool putFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.flush();
    return static_cast<bool>(file);
}

// A value for the write, taken from the input so that it can hold the format's characters;
// never a character cut in two, which no one can type and the file would not keep.
std::string valueFrom(const std::string& text) {
    const auto continuation = [&](size_t i) {
        return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    size_t from = text.size() / 3;
    while (continuation(from)) ++from;
    size_t end = std::min(text.size(), from + 40);
    while (end > from && continuation(end)) --end;
    return text.substr(from, end - from);
}

std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void throughTheFile(const std::string& bytes, const std::optional<std::string>& text, size_t pick) {
    const SettingFileController settings(folder());
    const std::string path = settings.filePath();
    const std::string aside = path + ".unreadable";
    // Whatever the last input set aside would otherwise be replaced by this one's, unnoticed.
    ::unlink(aside.c_str());
    fuzzRequire(putFile(path, bytes), "the input is written as the file");
    const std::string key = kKeys[pick % kKeyCount];

    const std::optional<std::string> read = settings.readParamInSettingFile(key);
    const bool setAside = !tavex::takeFileNotices().empty();
    if (text) {
        fuzzRequire(read == lookUp(*text, key).value, "the file reads as its text is looked up");
        fuzzRequire(!setAside, "a readable file stays in place");
    } else {
        fuzzRequire(!read, "a file that is not ours gives no value");
        fuzzRequire(setAside && !exists(path) && exists(aside),
                    "a file that is not ours is set aside with a notice");
    }

    const std::string value = valueFrom(text.value_or(std::string()));
    const bool storable = value.find(kTerminator) == std::string::npos;
    fuzzRequire(settings.writeParamInSettingFile(key, value) == storable,
                "a value is stored unless it holds ;\\n");
    if (!storable) {
        fuzzRequire(settings.lastError().find(path) != std::string::npos,
                    "a refusal names the file");
        fuzzRequire(fileBytes(path) == bytes, "a refused write leaves the file as it was");
        return;
    }
    fuzzRequire(settings.readParamInSettingFile(key) ==
                    (value.empty() ? std::nullopt : std::optional<std::string>(value)),
                "a stored value reads back");
    fuzzRequire(tavex::takeFileNotices().empty(), "what the writer leaves is readable");
    if (!text) return;
    // Records wholly before the changed one (all of them, when it is appended) keep their
    // values; later ones may legitimately be found inside the new value.
    const std::optional<std::string> written = decodeAsReader(fileBytes(path));
    fuzzRequire(written.has_value(), "the written file decodes");
    const Record changed = lookUp(*text, key);
    for (const char* other : kKeys) {
        const Record before = lookUp(*text, other);
        if (before.begin < 0 || (changed.begin >= 0 && before.end > changed.begin)) continue;
        fuzzRequire(lookUp(*written, other).value == before.value,
                    "a record before the changed one keeps its value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> text = decodeAsReader(bytes);
    if (text) {
        for (const char* key : kKeys) lookUp(*text, key);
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
