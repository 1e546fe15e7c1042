// JSON from a service's reply: an object, an array, or a bare string (read through a one-element
// array, as a whole document must be an object or an array).
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

namespace tavex {

class MITJSON {
  public:
    MITJSON() = delete;

    // No value for an absent or empty text, or one that is not JSON.
    static std::optional<Json::Value> objectWithJSONString(const std::optional<std::string>& text);
    // The bytes as UTF-8 (no value when they are not UTF-8), then as above.
    static std::optional<Json::Value> objectWithJSONData(const std::string& data);
};

}  // namespace tavex
