/*
 * Computes and checks the values a strict gateway and its companion services expect from the
 * client. checkLogin is the main path: it takes a parsed SimHttpMessage, rebuilds the exact header
 * block the client must send, then checks Content-Length, the Date and Time texts, the Uip
 * signature from loginUip and finally the form through parseForm, and stops at the first fault.
 * The digest helpers md5Hex, shortDigest and crc32 underlie loginUip, updateChk and pushCheckcode.
 * Every function is static and keeps no state.
 */
#include "SimChecks.h"

#include <mbedtls/md5.h>
#include <zlib.h>

#include <climits>
#include <cstdio>

#include "SimHttpMessage.h"
#include "SimText.h"

namespace tavexsim {

namespace {

// True when the n characters from `from` are all ASCII digits; a string too short for them gives
// false rather than reading past its end.
bool digits(std::string_view s, size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Expects the same range to have passed digits() first; it does no checks of its own.
int number(std::string_view s, size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Lower-case hex, two characters per byte, so a byte 0x0a becomes "0a"; `cell` holds the two
// digits and the terminating NUL.
std::string hex(const unsigned char* p, size_t n) {
    std::string out;
    char cell[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(cell, sizeof cell, "%02x", p[i]);
        out += cell;
    }
    return out;
}

void md5(std::string_view bytes, unsigned char out[16]) {
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
}

}  // namespace

// The 16-byte MD5 digest as 32 lower-case hex digits.
std::string SimChecks::md5Hex(std::string_view bytes) {
    unsigned char d[16];
    md5(bytes, d);
    return hex(d, 16);
}

std::string SimChecks::shortDigest(std::string_view bytes) {
    unsigned char d[16];
    md5(bytes, d);
    // Picks digest bytes 0, 3, 10 and 13 in that order, so the result is always 8 hex digits.
    const unsigned char pick[4] = {d[0], d[3], d[10], d[13]};
    return hex(pick, 4);
}

uint32_t SimChecks::crc32(std::string_view bytes) {
    // crc32 with a null buffer returns zlib's initial CRC value, which the second call then
    // continues from.
    uLong c = ::crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; the texts checked here are a few hundred bytes.
    return static_cast<uint32_t>(
        ::crc32(c, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The result is the prefix, then 32 hex digits of MD5(body + date), then 8 hex digits of
// shortDigest(body + time + salt); checkLogin depends on this layout when it reports which part of
// a wrong Uip differs.
std::string SimChecks::loginUip(std::string_view body, std::string_view date,
                                std::string_view time) {
    std::string first = md5Hex(std::string(body) + std::string(date));
    std::string second = shortDigest(std::string(body) + std::string(time) + kSalt);
    return std::string(kUipPrefix) + first + second;
}

// Checks layout first, then digits, then ranges; day is not checked against the month, so
// "2023-02-31 10:00:00" passes, and a second of 60 is allowed.
bool SimChecks::isDateText(std::string_view s) {
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
        s[16] != ':')
        return false;
    if (!digits(s, 0, 4) || !digits(s, 5, 2) || !digits(s, 8, 2) || !digits(s, 11, 2) ||
        !digits(s, 14, 2) || !digits(s, 17, 2))
        return false;
    int month = number(s, 5, 2), day = number(s, 8, 2);
    int hour = number(s, 11, 2), minute = number(s, 14, 2), second = number(s, 17, 2);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
           second <= 60;
}

// Accepts exactly what "%d" can print: "-2147483648" and "2147483647" pass, while "2147483648",
// "007" and "-0" fail.
bool SimChecks::isTimeText(std::string_view s) {
    bool negative = !s.empty() && s[0] == '-';
    std::string_view d = negative ? s.substr(1) : s;
    if (d.empty() || d.size() > 10 || !digits(d, 0, d.size())) return false;
    if (d.size() > 1 && d[0] == '0') return false;  // "%d" writes no leading zeros
    if (negative && d == "0") return false;
    // At most 10 digits reach this loop, so the value cannot overflow long long.
    long long v = 0;
    for (char c : d) v = v * 10 + (c - '0');
    return negative ? v <= -static_cast<long long>(INT_MIN) : v <= INT_MAX;
}

std::string SimChecks::getTemplate(const std::string& target, const std::string& host) {
    return "GET " + target +
           " HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\nHost: " + host +
           "\r\nUser-Agent: " + kUserAgent + "\r\n\r\n";
}

bool SimChecks::parseForm(const std::string& body, const std::optional<std::string>& knownPassword,
                          std::vector<std::pair<std::string, std::string>>& form,
                          std::string& why) {
    form.clear();
    // rfind with position 0 only tests whether the body starts with "DDDDD=".
    if (body.rfind("DDDDD=", 0) != 0) {
        why = "the form does not start with DDDDD=";
        return false;
    }
    // Uses the first "&upass=", so the account runs from offset 6 up to that point.
    size_t upass = body.find("&upass=");
    if (upass == std::string::npos) {
        why = "no upass field";
        return false;
    }
    // Values go in unescaped, so the fixed fields are found from the end: the account and the
    // password may themselves hold "&".
    const std::string keyField = std::string("&0MKKey=");
    size_t mk = body.rfind(keyField);
    size_t ssid = body.rfind("&ssid=");
    size_t ver = body.rfind("&ver=");
    // Each fixed field must lie after the one before it, in the order upass, 0MKKey, ssid, ver.
    if (mk == std::string::npos || mk < upass) {
        why = "no 0MKKey field";
        return false;
    }
    if (ssid == std::string::npos || ssid < mk) {
        why = "no ssid field after 0MKKey";
        return false;
    }
    if (ver == std::string::npos || ver < ssid) {
        why = "no ver field after ssid";
        return false;
    }
    // The fixed lengths skip the field markers: 6 for "DDDDD=", 7 for "&upass=", 6 for "&ssid="
    // and 5 for "&ver=".
    std::string account = body.substr(6, upass - 6);
    std::string middle = body.substr(upass + 7, mk - upass - 7);  // password & deviceIds
    std::string mkValue = body.substr(mk + keyField.size(), ssid - mk - keyField.size());
    std::string ssidValue = body.substr(ssid + 6, ver - ssid - 6);
    std::string verValue = body.substr(ver + 5);

    std::string password, deviceIds;
    // With a known password, the password is taken only when the middle starts with it and the
    // next character is "&"; everything after that "&" becomes the device identifiers.
    if (knownPassword && middle.size() > knownPassword->size() &&
        middle.compare(0, knownPassword->size(), *knownPassword) == 0 &&
        middle[knownPassword->size()] == '&') {
        password = *knownPassword;
        deviceIds = middle.substr(password.size() + 1);
    } else if (size_t m1 = middle.rfind("&m1="); m1 != std::string::npos) {
        // "m1=ID" after one "&", or a hardware-address list that brings its own leading "&".
        bool list = m1 > 0 && middle[m1 - 1] == '&';
        // Worked example: middle "p&m1=X" gives password "p" and deviceIds "m1=X"; middle
        // "p&&m1=X" gives password "p" and deviceIds "&m1=X", keeping the list's own leading "&".
        password = middle.substr(0, list ? m1 - 1 : m1);
        deviceIds = middle.substr(list ? m1 : m1 + 1);
    } else if (!middle.empty() && middle.back() == '&') {
        password = middle.substr(0, middle.size() - 1);  // no device identifiers at all
    } else {
        // The split fails here, but the form is still filled in below so the caller can show the
        // fields it did find.
        password = middle;
        why = "no \"&\" between the password and the device identifiers";
    }
    form = {{"DDDDD", account},  {"upass", password}, {"deviceIds", deviceIds},
            {"0MKKey", mkValue}, {"ssid", ssidValue}, {"ver", verValue}};
    // The failures are reported in a set order: the password split, then an empty account, then a
    // wrong 0MKKey, then a wrong ver.
    if (!why.empty()) return false;
    if (account.empty()) {
        why = "empty account";
        return false;
    }
    if (mkValue != kFormKey) {
        why = "0MKKey is \"" + text::readable(mkValue) + "\", not " + kFormKey;
        return false;
    }
    if (verValue != kClientVersion) {
        why = "ver is \"" + text::readable(verValue) + "\", not " + kClientVersion;
        return false;
    }
    return true;
}

SimChecks::LoginCheck SimChecks::checkLogin(const SimHttpMessage& req,
                                            const std::string& expectedHost,
                                            const std::optional<std::string>& knownPassword) {
    LoginCheck c;
    // A fault found while reading the request is reported ahead of a parse fault.
    if (!req.readProblem.empty()) {
        c.verdict = "malformed request: " + req.readProblem;
        return c;
    }
    if (!req.problem.empty()) {
        c.verdict = "malformed request: " + req.problem;
        return c;
    }
    // The header block must be exactly the client's template; rebuild it from the values that
    // vary and compare line by line.
    std::string date = req.header("Date").value_or("");
    std::string time = req.header("Time").value_or("");
    std::string uip = req.header("Uip").value_or("");
    std::string length = req.header("Content-Length").value_or("");
    std::string expected =
        "POST / HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\nDate: " + date +
        "\r\nTime: " + time + "\r\nUip: " + uip + "\r\nContent-Length: " + length +
        "\r\nHost: " + expectedHost + "\r\nUser-Agent: " + kUserAgent + "\r\n\r\n";
    // Any difference in the request line, header names, their order, fixed values or Host stops
    // the check here, before any value is parsed.
    if (std::string diff = req.firstDifference(expected); !diff.empty()) {
        c.verdict = "bad header: " + diff;
        return c;
    }
    auto declared = text::parseUnsigned(length, 12);
    // Comparing against to_string of the parsed value rejects leading zeros, such as "0123" for a
    // body of 123 bytes, even though the number matches.
    if (!declared || *declared != req.body.size() || length != std::to_string(*declared)) {
        c.verdict = "bad content length: declared \"" + text::readable(length) + "\", body has " +
                    std::to_string(req.body.size()) + " bytes";
        return c;
    }
    if (!isDateText(date)) {
        c.verdict = "bad date: \"" + text::readable(date) + "\"";
        return c;
    }
    if (!isTimeText(time)) {
        c.verdict = "bad time: \"" + text::readable(time) + "\"";
        return c;
    }
    std::string want = loginUip(req.body, date, time);
    if (uip != want) {
        std::string prefix = kUipPrefix;
        // The lengths are already equal when the 32-character comparison runs, so it stays within
        // both strings; when the prefix and the MD5 part both match, the difference must be in the
        // last 8 digits.
        std::string part = uip.size() != want.size()                    ? "length"
                           : uip.compare(0, prefix.size(), prefix) != 0 ? "prefix"
                           : uip.compare(prefix.size(), 32, want, prefix.size(), 32) != 0
                               ? "first part"
                               : "second part";
        c.verdict = "bad signature: " + part + " differs; expected " + want + ", got " +
                    text::readable(uip);
        return c;
    }
    std::string why;
    // The form is parsed only after every header check has passed; if it parses, the verdict keeps
    // its default "ok".
    c.formParsed = parseForm(req.body, knownPassword, c.form, why);
    if (!c.formParsed) c.verdict = "bad form: " + why;
    return c;
}

std::optional<std::string> SimChecks::updateChk(const std::string& type, const std::string& time,
                                                const std::string& hash, const std::string& ver,
                                                const std::string& key, const std::string& rnd) {
    // For a 32-digit MD5, substr(24) keeps its last 8 hex digits. TYPE "0000" ignores `rnd`,
    // "0003" gives the CRC as an unsigned decimal, and "0006" adds `rnd` to the MD5 input.
    std::string base = time + hash + ver + key;
    if (type == "0000") return md5Hex(base).substr(24);
    if (type == "0003") return std::to_string(crc32(base + rnd));
    if (type == "0006") return md5Hex(base + rnd).substr(24);
    return std::nullopt;
}

std::string SimChecks::pushCheckcode(const std::string& tokenId, const std::string& challenge,
                                     const std::string& secret) {
    // The secret goes in as the hex text of its MD5, not as the raw digest bytes.
    return md5Hex(tokenId + challenge + md5Hex(secret));
}

}  // namespace tavexsim
