#include "CliOutput.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "Text.h"

namespace tavex {

namespace {

// Calls `each(codePoint, bytes)` for every character of well-formed UTF-8.
template <typename Each>
void forEachCharacter(std::string_view utf8, Each each) {
    size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The lead byte sets the length, and each continuation byte adds six bits. For "é" (c3
        // a9): length 2, 0xc3 & 0x1f = 3, then (3 << 6) | 0x29 = 0xe9.
        const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f)
                                                                                    : (lead & 0x07);
        // The bound on i + k keeps the reads inside the view when a sequence is cut short at its
        // end; substr below clamps the same way.
        for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        each(c, utf8.substr(i, length));
        i += length;
    }
}

std::string hexEscape(const char* form, char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, form, static_cast<unsigned>(c));
    return buffer;
}

void appendString(std::string& json, std::string_view text) {
    json += '"';
    forEachCharacter(toValidUtf8(text), [&](char32_t c, std::string_view bytes) {
        switch (c) {
            case '"':
                json += "\\\"";
                return;
            case '\\':
                json += "\\\\";
                return;
            case '\b':
                json += "\\b";
                return;
            case '\f':
                json += "\\f";
                return;
            case '\n':
                json += "\\n";
                return;
            case '\r':
                json += "\\r";
                return;
            case '\t':
                json += "\\t";
                return;
            default:
                break;
        }
        // Outside strings JSON is plain ASCII, so only strings can carry such characters, where
        // the \u escape means the same character.
        if (CliOutput::needsEscape(c))
            json += hexEscape("\\u%04x", c);
        else
            json += bytes;
    });
    json += '"';
}

// The shortest digits that read back as `d`, laid out plainly or with an exponent, whichever
// is shorter (plainly on a tie); a whole number that a double holds exactly as plain digits.
std::string numberText(double d) {
    // JSON has no NaN or infinity, so these become null.
    if (!std::isfinite(d)) return "null";
    // Whole values up to 2^53 print as integers: 3.0 gives "3" and -12.0 gives "-12". Beyond 2^53
    // the scientific path below takes over.
    if (std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0)
        return std::to_string(static_cast<long long>(d));
    char buffer[64];
    // Without a precision, std::to_chars gives the shortest digits that read back as the same
    // double, here in scientific form such as "1.25e-03".
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    std::string scientific(buffer, written.ptr);
    std::string sign;
    if (scientific[0] == '-') {
        sign = "-";
        scientific.erase(0, 1);
    }
    // Traced for 0.00125: exponent -3, digits "125", plain "0.00125" (7 chars) beats "1.25e-03"
    // (8). For 12.5: "1.25e+01" gives "12.5". For 1.5e20: "15" plus 19 zeros is 21 chars, so
    // "1.5e+20" wins.
    const size_t e = scientific.find('e');
    const int exponent = std::atoi(scientific.c_str() + e + 1);
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.') digits += c;
    const int count = static_cast<int>(digits.size());
    std::string plainForm;
    if (exponent < 0)
        plainForm = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    else if (exponent + 1 >= count)
        plainForm = digits + std::string(static_cast<size_t>(exponent + 1 - count), '0');
    else
        plainForm = digits.substr(0, static_cast<size_t>(exponent + 1)) + "." +
                    digits.substr(static_cast<size_t>(exponent + 1));
    // The sign is left out of the length comparison and added back to whichever form wins; on
    // equal length the plain form is kept.
    return sign + (plainForm.size() <= scientific.size() ? plainForm : scientific);
}

void appendValue(std::string& json, const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            json += "null";
            return;
        case Json::booleanValue:
            json += value.asBool() ? "true" : "false";
            return;
        case Json::intValue:
            json += std::to_string(value.asLargestInt());
            return;
        case Json::uintValue:
            json += std::to_string(value.asLargestUInt());
            return;
        case Json::realValue:
            json += numberText(value.asDouble());
            return;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            value.getString(&begin, &end);
            appendString(json, std::string_view(begin, static_cast<size_t>(end - begin)));
            return;
        }
        case Json::arrayValue: {
            json += '[';
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                if (i) json += ',';
                appendValue(json, value[i]);
            }
            json += ']';
            return;
        }
        case Json::objectValue: {
            // jsoncpp keeps members sorted by their bytes.
            json += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) json += ',';
                first = false;
                appendString(json, it.name());
                json += ':';
                appendValue(json, *it);
            }
            json += '}';
            return;
        }
    }
}

// If localtime_r fails, the buffer stays empty and the time stamp is an empty string.
std::string localTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char buffer[32] = "";
    if (::localtime_r(&now, &local)) std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return buffer;
}

}  // namespace

CliOutput::CliOutput(std::ostream& out, std::ostream& err, bool json, bool verbose,
                     bool errIsTerminal)
    : out_(out), err_(err), json_(json), verbose_(verbose), errIsTerminal_(errIsTerminal) {}

bool CliOutput::needsEscape(char32_t u) {
    return u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0)  // C0, DEL, C1
           || (u >= 0x202a && u <= 0x202e)                   // bidi embeddings and overrides
           || (u >= 0x2066 && u <= 0x2069)                   // bidi isolates
           || u == 0x2028 || u == 0x2029;                    // line and paragraph separators
}

std::string CliOutput::plain(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    forEachCharacter(toValidUtf8(text), [&](char32_t c, std::string_view bytes) {
        if (!needsEscape(c))
            safe += bytes;
        else
            safe += hexEscape(c < 0x100 ? "\\x%02x" : "\\u%04x", c);
    });
    return safe;
}

std::string CliOutput::jsonText(const Json::Value& value) {
    std::string json;
    appendValue(json, value);
    return json;
}

// Each line is flushed at once, so output on the two streams stays in the order it was written.
void CliOutput::result(const std::string& line) {
    out_ << plain(line) << '\n';
    out_.flush();
}

void CliOutput::object(const Json::Value& object) {
    out_ << jsonText(object) << '\n';
    out_.flush();
}

void CliOutput::message(const std::string& line) {
    err_ << plain(line) << '\n';
    err_.flush();
}

// Progress goes only to an error stream that is a terminal, so logs and pipes are not filled with
// it.
void CliOutput::progress(const std::string& line) {
    if (json_ || !errIsTerminal_) return;
    message(line);
}

void CliOutput::detail(const std::string& line) {
    if (!verbose_ || json_ || line.empty()) return;
    message(line);
}

// In JSON form, "at", "event" and "message" overwrite any fields of the same names passed in. In
// text form, only the "detail" field is shown, and only with --verbose.
void CliOutput::event(const std::string& name, const std::string& text, Json::Value fields) {
    const std::string time = localTimeNow();
    if (json_) {
        fields["at"] = time;
        fields["event"] = name;
        fields["message"] = text;
        object(fields);
        return;
    }
    message(time + ' ' + text);
    if (verbose_ && fields.isMember("detail")) message(time + ' ' + fields["detail"].asString());
}

}  // namespace tavex
