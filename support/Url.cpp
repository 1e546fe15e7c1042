/*
 * Checks and splits absolute URLs. parseUrlStrictly first runs every character through the RFC
 * 3986 classes below. It then takes the text apart from left to right: the scheme, then the
 * authority after "//" (user info, host, port), then the target, and it drops the fragment.
 * parseUrlTolerantly passes the text through escapeLoose first, so spaces or non-ASCII bytes no
 * longer refuse a URL while reserved characters keep their meaning. hostField rebuilds a parsed
 * Url's Host field.
 */
#include "Url.h"

#include <string_view>

#include "Text.h"

namespace tavex {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
// What may stand unescaped anywhere in a URL (RFC 3986: unreserved, reserved, and '%').
bool isUrlChar(char c) {
    return isUnreserved(c) || isSubDelim(c) ||
           std::string_view(":/?#[]@%").find(c) != std::string_view::npos;
}

bool validEscapes(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isUrlChar(text[i])) return false;
        // A '%' needs two more characters: for "a%4", i is 1 and i + 2 is 3, which equals the
        // size, so the text is refused before text[3] is read.
        if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
            return false;
    }
    return true;
}

bool validRegName(std::string_view host) {
    for (const char c : host)
        if (!isUnreserved(c) && !isSubDelim(c) && c != '%') return false;
    return true;
}

bool validIpv6(std::string_view host) {
    if (host.empty()) return false;
    for (const char c : host)
        if (!isHex(c) && c != ':' && c != '.') return false;
    return host.find(':') != std::string_view::npos;
}

std::string escapeLoose(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A '%' that already starts a valid escape is kept, so escaping twice changes nothing; a
        // lone '%' becomes "%25", e.g. "100%" gives "100%25".
        const bool escapeStart =
            c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
        if ((isUrlChar(c) && c != '%') || escapeStart) {
            out += c;
            continue;
        }
        // Each byte is escaped on its own in upper-case hex, so UTF-8 'é' (bytes C3 A9) becomes
        // "%C3%A9" and a space "%20".
        const auto u = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
    return out;
}

}  // namespace

std::string Url::hostField() const {
    // Appended piece by piece: GCC 12's -Wrestrict misreads `"[" + std::string` at -O2.
    std::string field;
    if (ipv6) field += '[';
    field += host;
    if (ipv6) field += ']';
    if (port && *port != (https() ? 443 : 80)) {
        field += ':';
        field += std::to_string(*port);
    }
    return field;
}

std::optional<Url> parseUrlStrictly(const std::string& text) {
    if (text.empty() || !validEscapes(text)) return std::nullopt;
    const size_t colon = text.find(':');
    // The scheme is everything before the first ':' and must start with a letter, so ":x" and "x"
    // are refused.
    if (colon == std::string::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    Url url;
    url.scheme = asciiLower(std::string_view(text).substr(0, colon));
    std::string_view rest = std::string_view(text).substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    const size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view after =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // The last '@' ends the user info, so "a@b@host" gives user info "a@b" and host "host".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        url.userInfo = std::string(authority.substr(0, at));
        url.hasUserInfo = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:8080", close is 4, the address is "::1" and the tail is ":8080"; anything
        // other than a ':' port after ']' is refused.
        const std::string_view address = authority.substr(1, close - 1);
        if (!validIpv6(address)) return std::nullopt;
        url.host = asciiLower(address);
        url.ipv6 = true;
        const std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (!tail.starts_with(':')) return std::nullopt;
            portText = tail.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        const size_t portColon = authority.rfind(':');
        std::string_view host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) {
            portText = authority.substr(portColon + 1);
            if (portText.empty()) return std::nullopt;
        }
        if (host.empty() || !validRegName(host)) return std::nullopt;
        url.host = asciiLower(host);
    }
    if (!portText.empty()) {
        // More than five digits is refused before summing, so value never passes 99999; "65536" is
        // read whole and then refused below.
        if (portText.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (const char c : portText) {
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return std::nullopt;
        url.port = static_cast<uint16_t>(value);
    }
    const size_t hash = after.find('#');
    const std::string_view target = after.substr(0, hash);
    // Brackets may stand only in the authority, so any left in the path or query refuse the URL.
    if (target.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    url.target =
        target.empty() || target.starts_with('?') ? "/" + std::string(target) : std::string(target);
    return url;
}

std::optional<Url> parseUrlTolerantly(const std::string& text) {
    return parseUrlStrictly(escapeLoose(text));
}

}  // namespace tavex
