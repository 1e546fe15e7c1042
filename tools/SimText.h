// Small text helpers of the simulator: case-insensitive search, readable escapes for the log,
// the loopback test for bind addresses, charset conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavexsim::text {

bool iequals(std::string_view a, std::string_view b);
// Position of `needle` in `hay` ignoring ASCII letter case, or npos.
size_t ifind(std::string_view hay, std::string_view needle, size_t from = 0);

// Bytes as a readable text: printable ASCII and valid UTF-8 as they are, everything else as \xNN
// (tab and CR as \t and \r; LF kept as a line break).
std::string readable(std::string_view bytes);
std::string hexDump(std::string_view bytes);

// Whether `address` names the loopback network: a dotted quad in 127.0.0.0/8 or "localhost".
// Gives the dotted quad to bind in `dotted`.
bool loopbackAddress(const std::string& address, std::string& dotted);

// Whole-text conversion with iconv; nullopt when the charset is unknown or a character has no
// form in it.
std::optional<std::string> convert(std::string_view bytes, const std::string& from,
                                   const std::string& to);

// Decimal digits only, no sign, no more than `maxDigits`.
std::optional<uint64_t> parseUnsigned(std::string_view s, size_t maxDigits = 19);

std::string randomHex(size_t bytes);

}  // namespace tavexsim::text
