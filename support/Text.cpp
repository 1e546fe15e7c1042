/*
 * Byte-level text helpers that work on std::string_view without decoding code points: a UTF-8
 * check and repair, Base64 both ways with optional padding on input, hexadecimal and escaped forms
 * for logs, and ASCII-only case folding and search. sequenceLength is the one place the UTF-8
 * rules live. isValidUtf8 and toValidUtf8 both step through their input by its result, so they
 * agree on what is ill-formed. None of the functions keep state or consult the locale.
 */
#include "Text.h"

#include <array>
#include <cstdint>

namespace tavex {

namespace {

// Indexed by a 6-bit value in toBase64; base64Value is its inverse, written as character ranges
// instead of a search.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The length of the well-formed sequence at `at`, or 0 when there is none.
size_t sequenceLength(std::string_view s, size_t at) {
    // Callers pass at < s.size(), so b(0) is in range; each later byte is read only after tail()
    // or the left < 2 check has bounded it.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
    const size_t left = s.size() - at;
    const unsigned char c = b(0);
    // Continuation bytes 80..BF, the lead bytes C0 and C1 (which could only give overlong two-byte
    // forms) and F5..FF all fall through to the final 0.
    if (c < 0x80) return 1;
    const auto tail = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
    // Example: C3 A9 gives 2; C3 followed by 41, or C3 as the last byte, gives 0.
    if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // left counts the lead byte, so left < 2 means there is no second byte to range-check.
        if (left < 2) return 0;
        const unsigned char c1 = b(1);
        // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;
        return tail(1) && tail(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 2) return 0;
        const unsigned char c1 = b(1);
        // No overlong forms (F0 80..8F) and nothing past U+10FFFF (F4 90..).
        if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;
        return tail(1) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Empty input is valid; the first ill-formed sequence ends the scan.
bool isValidUtf8(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = sequenceLength(bytes, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string toValidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = sequenceLength(bytes, at);
        // Only one byte is consumed per replacement, so E2 82 41 becomes U+FFFD, U+FFFD, 'A': the
        // cut sequence's lead and its continuation byte are each replaced, and the scan resumes on
        // the next byte.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(bytes.substr(at, n));
            at += n;
        }
    }
    return out;
}

std::string toBase64(std::string_view bytes) {
    std::string out;
    // Four output characters per started group of three bytes: 5 input bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each whole group of three bytes becomes a 24-bit value, split into four 6-bit indices.
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    // A one-byte tail gives two digits and "==", a two-byte tail three digits and "="; e.g. "M"
    // (4D) becomes "TQ==".
    if (const size_t rest = bytes.size() - i; rest > 0) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> fromBase64(std::string_view input) {
    // The padding may be left out, as many encoders do.
    if (input.size() % 4 == 1) return std::nullopt;
    std::string padded(input);
    // Only input with no '=' at all is padded to the next multiple of four ("TQ" becomes "TQ==");
    // input that has some '=' must already be a multiple of four, which is checked next.
    if (input.find('=') == std::string_view::npos) padded.append((4 - input.size() % 4) % 4, '=');
    const std::string_view text(padded);
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> v{};
        int padding = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' is accepted only in the third and fourth positions of the final group; anywhere
            // else it reaches base64Value and fails.
            if (c == '=' && last && k >= 2) {
                ++padding;
                v[k] = 0;
                continue;
            }
            // A digit after padding, or padding anywhere but at the end.
            if (padding > 0) return std::nullopt;
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Padded positions count as 0, and the bytes they would fill are not emitted: one '='
        // drops the last byte, two drop the last two.
        const uint32_t word = static_cast<uint32_t>(v[0]) << 18 |
                              static_cast<uint32_t>(v[1]) << 12 | static_cast<uint32_t>(v[2]) << 6 |
                              static_cast<uint32_t>(v[3]);
        out += static_cast<char>((word >> 16) & 0xFF);
        if (padding < 2) out += static_cast<char>((word >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(word & 0xFF);
    }
    return out;
}

// High nibble first, e.g. byte A5 gives "a5".
std::string toHex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
    return out;
}

std::string printableAscii(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // Space through '~' pass unchanged; 7F and every byte outside ASCII take four characters,
        // e.g. a newline becomes \x0a.
        if (u >= 0x20 && u < 0x7f) {
            text += c;
        } else {
            text += "\\x";
            text += kHex[u >> 4];
            text += kHex[u & 0xf];
        }
    }
    return text;
}

// Bytes outside A..Z, including UTF-8 multibyte sequences, are copied unchanged, so the length
// never changes.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Compares every window in turn. An empty needle matches at `from` when from <= text.size(); a
// `from` past the end gives npos.
size_t findIgnoringAsciiCase(std::string_view text, std::string_view needle, size_t from) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (equalsIgnoringAsciiCase(text.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

}  // namespace tavex
