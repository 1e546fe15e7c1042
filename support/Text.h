// Byte-string helpers of the layers below the fronts, where every text is UTF-8 in a
// std::string: checks, Base64, hexadecimal, and the forms a file's or a peer's bytes take on
// their way to a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavex {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF, no sequence cut short.
bool isValidUtf8(std::string_view bytes);
// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view bytes);

std::string toBase64(std::string_view bytes);
// No value for anything but standard Base64, padded or not (whitespace is not skipped).
std::optional<std::string> fromBase64(std::string_view text);

// Lower-case hexadecimal, two digits a byte.
std::string toHex(std::string_view bytes);

// Printable ASCII as it is, every other byte as \xNN: for a log line or a terminal.
std::string printableAscii(std::string_view bytes);

// ASCII letter case only (the keys and markers it is used for are ASCII).
std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
// Where `needle` starts in `text` from `from` on, ignoring ASCII letter case; npos when nowhere.
size_t findIgnoringAsciiCase(std::string_view text, std::string_view needle, size_t from = 0);

}  // namespace tavex
