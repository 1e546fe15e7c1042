// The parts of an http or https URL, as the HTTP client sends to it and as the rule for a
// peer's URL checks it. Only "scheme://authority/path?query#fragment" URLs are taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavex {

struct Url {
    std::string scheme;        // lower case
    std::string userInfo;      // before '@', as written
    bool hasUserInfo = false;  // an '@' in the authority, even with nothing before it
    std::string host;          // lower case; an IPv6 address without its brackets
    bool ipv6 = false;
    std::optional<uint16_t> port;
    std::string target;  // path and query, percent-escaped, "/" at least; no fragment

    bool https() const { return scheme == "https"; }
    uint16_t effectivePort() const { return port ? *port : (https() ? 443 : 80); }
    // "host" or "host:port" (brackets around an IPv6 address), the port only when it is not
    // the scheme's own: the Host field of a request.
    std::string hostField() const;
};

// `text` taken as it stands: every character must be one a URL may hold (a '%' must start a
// two-digit escape); no value otherwise, or when it has no scheme or no "//" authority, or an
// empty host, or a port that is not a number up to 65535.
std::optional<Url> parseUrlStrictly(const std::string& text);
// The same after escaping what may not stand in a URL (spaces, control characters, bytes past
// ASCII) as %XX of its UTF-8 bytes, the reserved characters left alone.
std::optional<Url> parseUrlTolerantly(const std::string& text);

}  // namespace tavex
