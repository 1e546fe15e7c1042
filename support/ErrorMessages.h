// The message shown for a failed login or logout. Shared by the command line and the window,
// which pass in the details the engine kept from the portal's answer.
#pragma once

#include <optional>
#include <string>

namespace tavex {

// The localised message (UTF-8) for an engine result code from -130 to -101, or no value for
// any other code and for -129 to -118. `message` (the portal's own text), `boundIp` and
// `boundMac` are the engine's byte strings, read as UTF-8; only -130, -117, -110 and -109 use
// them.
std::optional<std::string> errorMessageForCode(int code, const std::string& message,
                                               const std::string& boundIp,
                                               const std::string& boundMac);

}  // namespace tavex
