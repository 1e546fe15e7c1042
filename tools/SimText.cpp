/*
 * Text helpers for the simulator: ASCII case-insensitive comparison and search, byte escaping and
 * hex dumps for the log, a loopback check for bind addresses, whole-text iconv conversion, bounded
 * decimal parsing and random hex strings. iequals underlies both ifind and Record::header.
 * readable relies on the private utf8Length so that valid multi-byte UTF-8 sequences are copied
 * whole instead of escaped. randomHex keeps one generator per thread, so callers on different
 * threads never share its state.
 */
#include "SimText.h"

#include <arpa/inet.h>
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "SimTypes.h"

namespace tavexsim {

// Returns the value of the first header whose name matches ignoring ASCII case, so with duplicate
// headers the earliest in wire order wins; nullopt when none matches.
std::optional<std::string> Record::header(const std::string& name) const {
    for (const auto& h : headers)
        if (text::iequals(h.name, name)) return h.value;
    return std::nullopt;
}

namespace text {

namespace {
// Only a-z are folded, so case is ignored for ASCII letters alone and every other byte, including
// UTF-8 bytes, compares exactly.
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte picks the length: F0-F4 give four, C2-DF give two, and everything from E0 up
    // that is not F0-F4 falls into three. Continuation bytes 80-BF and the leads C0 and C1 give 0.
    // Example: C3 A9 yields 2.
    size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    // Bytes F5 and above landed in the three-byte branch above, so they are turned away here; a
    // sequence that would run past the end of s also gives 0.
    if (b >= 0xF5 || n == 0 || i + n > s.size()) return 0;
    // Each following byte must have the 10xxxxxx continuation form.
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

size_t ifind(std::string_view hay, std::string_view needle, size_t from) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    // Tries each start from `from` on while the needle still fits. An empty needle matches at
    // `from` when that is within hay, and a `from` past the end gives npos.
    for (size_t i = from; i + needle.size() <= hay.size(); ++i)
        if (iequals(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

std::string readable(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char esc[8];
    // i advances by one byte, or by the whole sequence for valid UTF-8, so a multi-byte character
    // is never split into escapes.
    for (size_t i = 0; i < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if (size_t n = c >= 0x80 ? utf8Length(bytes, i) : 0; n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // "\xNN" plus its terminator is 5 bytes, well within esc.
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
            ++i;
        }
    }
    return out;
}

std::string hexDump(std::string_view bytes) {
    std::string out;
    char cell[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, "%02x", static_cast<unsigned char>(bytes[i]));
        out += cell;
        // A separator follows every byte but the last: a newline after each 16th byte, otherwise a
        // space. So 17 bytes give one line of 16 and a second line holding one byte, with nothing
        // trailing.
        if (i + 1 < bytes.size()) out += (i % 16 == 15) ? '\n' : ' ';
    }
    return out;
}

bool loopbackAddress(const std::string& address, std::string& dotted) {
    // Only "localhost", in any ASCII case, is mapped; other names are not resolved and fail in
    // inet_pton.
    std::string a = iequals(address, "localhost") ? "127.0.0.1" : address;
    in_addr in{};
    // inet_pton takes only the strict dotted-quad form, unlike inet_aton.
    if (inet_pton(AF_INET, a.c_str(), &in) != 1) return false;
    if ((ntohl(in.s_addr) >> 24) != 127) return false;
    // `dotted` is written only on success.
    dotted = a;
    return true;
}

std::optional<std::string> convert(std::string_view bytes, const std::string& from,
                                   const std::string& to) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // The output buffer is sized once, at four bytes per input byte plus 16. If a conversion needs
    // more, iconv stops with input left over, and the result is nullopt.
    std::string out(bytes.size() * 4 + 16, '\0');
    // iconv's interface takes a non-const char** for its input, though it only reads through it.
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char* dst = out.data();
    size_t outLeft = out.size();
    // iconv's result counts the characters it converted irreversibly; -1 means it stopped.
    size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
    // The call with null input writes the closing shift sequence of a stateful target encoding. It
    // runs only when the main conversion succeeded.
    if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &dst, &outLeft);
    iconv_close(cd);
    // A reversible conversion only: a character replaced on the way would change the message.
    if (r != 0 || inLeft != 0) return std::nullopt;
    // Trims the unused tail of the buffer.
    out.resize(out.size() - outLeft);
    return out;
}

std::optional<uint64_t> parseUnsigned(std::string_view s, size_t maxDigits) {
    // With at most 19 digits the value stays below 10^19, which fits in uint64_t, so the loop
    // cannot overflow. A maxDigits above 19 is refused outright.
    if (s.empty() || s.size() > maxDigits || maxDigits > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        // A sign, a space or any other non-digit fails the whole parse. Leading zeros are
        // accepted: "007" gives 7.
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

std::string randomHex(size_t bytes) {
    // Seeded once per thread from random_device. Each byte is the low eight bits of one draw,
    // written as two hex digits, so randomHex(4) returns 8 characters and randomHex(0) returns an
    // empty string.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    std::string out;
    char cell[4];
    for (size_t i = 0; i < bytes; ++i) {
        std::snprintf(cell, sizeof cell, "%02x", static_cast<unsigned>(gen() & 0xFF));
        out += cell;
    }
    return out;
}

}  // namespace text
}  // namespace tavexsim
