// The protocol's fixed values and the checks a strict gateway and its companion services apply:
// the login signature, the login form, the update-report check value, the push check code.
// Written from the protocol's description, independently of the client's own code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavexsim {

class SimHttpMessage;

class SimChecks {
  public:
    static constexpr const char* kUipPrefix = "va5=1.2.3.4.";
    static constexpr const char* kSalt = "qwxnpk318";
    static constexpr const char* kFormKey = "8704929174";  // 0MKKey
    // The version the client under test was built as (the top-level CMakeLists.txt): a gateway
    // knows its clients' version texts, and this one knows the one this tree builds.
    static constexpr const char* kClientVersion = TAVEX_BUILD_VERSION;
    static constexpr const char* kReportKey = "e2b7c4a9d10f3865b7e2a4c6d8f01b39";
    static constexpr const char* kUserAgent = "Tavex-HttpClient";
    static constexpr uint32_t kNtpUnixOffset = 2208988800u;  // 1900-01-01 to 1970-01-01

    static std::string md5Hex(std::string_view bytes);
    // Digest bytes 0, 3, 10 and 13 of MD5, as 8 hex digits.
    static std::string shortDigest(std::string_view bytes);
    static uint32_t crc32(std::string_view bytes);

    // The "Uip" header value for a body, date text and time text.
    static std::string loginUip(std::string_view body, std::string_view date,
                                std::string_view time);

    static bool isDateText(std::string_view s);  // "YYYY-MM-DD hh:mm:ss", fields in range
    static bool isTimeText(std::string_view s);  // a signed 32-bit decimal as "%d" writes it

    // The GET header block the client sends for `target` (any Host value when `host` is unset).
    static std::string getTemplate(const std::string& target, const std::string& host);

    struct LoginCheck {
        std::string verdict = "ok";                             // first fault found, or "ok"
        std::vector<std::pair<std::string, std::string>> form;  // DDDDD, upass, deviceIds, ...
        bool formParsed = false;
    };
    // Everything a strict gateway checks in a login request: request line, header names, order
    // and fixed values, Host, Content-Length, Date, Time, the signature, the form fields.
    // `knownPassword` helps split a password that itself holds "&".
    static LoginCheck checkLogin(const SimHttpMessage& req, const std::string& expectedHost,
                                 const std::optional<std::string>& knownPassword);
    // Splits a login form; false when its fixed fields are missing or wrong (`why` says which).
    static bool parseForm(const std::string& body, const std::optional<std::string>& knownPassword,
                          std::vector<std::pair<std::string, std::string>>& form, std::string& why);

    // The CHK an update report of this TYPE must carry; nullopt for an unknown TYPE.
    static std::optional<std::string> updateChk(const std::string& type, const std::string& time,
                                                const std::string& hash, const std::string& ver,
                                                const std::string& key, const std::string& rnd);

    // "checkcode" of the push registration.
    static std::string pushCheckcode(const std::string& tokenId, const std::string& challenge,
                                     const std::string& secret);
};

}  // namespace tavexsim
