// Plain data shared by the simulator's pieces: what it plays (scenario, accounts), where it
// listens (ports), and what it saw (records, sessions). No behaviour beyond small look-ups.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavexsim {

// The servers the simulator runs, each on its own listener.
enum class Service { Probe, Gateway, GatewayTls, Sntp, Update, Push };

inline const char* serviceName(Service s) {
    switch (s) {
        case Service::Probe:
            return "probe";
        case Service::Gateway:
            return "gateway";
        case Service::GatewayTls:
            return "gateway-tls";
        case Service::Sntp:
            return "sntp";
        case Service::Update:
            return "update";
        case Service::Push:
            return "push";
    }
    return "?";
}

// How the probe host answers "/".
enum class ProbeMode {
    Redirect,             // 302 to http://GATEWAY/
    Page0InPlace,         // the gateway's page 0 in the public host's place
    OpenPage,             // an ordinary page: the network is open
    Silent,               // accepts, reads, never answers
    RedirectBadLocation,  // 302 whose Location is not a plain-HTTP URL (https://GATEWAY/)
};

enum class QuoteForm { Apostrophe, DoubleQuote };

// How the time service answers one request.
enum class SntpMode {
    RealClock,  // the machine's clock
    FixedTime,  // Scenario::sntpUnixTime
    Silent,     // no answer at all
    Short,      // a 47-byte answer
    Long,       // a 68-byte answer (48 bytes and a 20-byte trailer)
};

// Misbehaviour of a listener after it has read the request; for reliability tests.
enum class HostileMode {
    None,
    Silent,             // never answers (TLS: not even the handshake)
    HugeContentLength,  // declares Scenario::hostileContentLength, sends the real body, then holds
    EndlessHeader,      // a status line and header lines that never reach the empty line
    Trickle,            // the normal answer, one byte at a time
    ResetMidBody,       // the header and half the body, then a TCP reset
    // TLS: the normal answer, but each of its records goes out a byte at a time on the socket
    // (a peer that keeps one record open for long); plain HTTP: as Trickle.
    TrickleRecords,
    // TLS: answers the client's hello with the header of a 16 KiB handshake record and then one
    // byte of it at a time, never finishing the handshake; plain HTTP: as Trickle.
    TrickleHandshake,
};

enum class LogoutMode { Ok, NotFound };

// What the gateway answers to one login.
struct LoginAnswer {
    bool successPage = true;  // the success page; otherwise the result page below
    std::string msg;          // Msg code ("01", "02", ...); empty leaves the field out
    std::string msga;         // message text (UTF-8; encoded in `charset` on the wire)
    std::string xip;
    std::string mac;
    std::optional<std::string> pmsga;  // JSON text written after "pmsga=" as it is
    std::string charset;               // declared and used on the wire; empty: none declared
    // Whether the gateway counts the account online afterwards. Unset: yes for the success page
    // and for result codes that are not refusals.
    std::optional<bool> admits;

    static LoginAnswer result(std::string code, std::string text = {}) {
        LoginAnswer a;
        a.successPage = false;
        a.msg = std::move(code);
        a.msga = std::move(text);
        return a;
    }
};

struct Account {
    std::string name;
    std::string password;
    LoginAnswer answer;  // given when the password matches
};

// What the push service offers and how strict it is.
struct PushOffer {
    std::string version = "1.0.5";
    std::string packageUrl = "http://127.0.0.1/tavex-1.0.5.tar.gz";
    std::string description = "A newer client is available.";
    bool force = false;
    std::string challenge;           // empty: a fresh random one for each request
    std::string challengeRet = "0";  // "ret" of the challenge reply
    std::string registerRet = "0";   // "ret" of the registration reply (when the check passes)
    std::string accountId;           // the 10-digit service account; empty: appid form only
    std::string secret = "7c1e0d9a3b5f42e68a0c9d7b1e3f5a20";
};

// Which key-exchange group the TLS listener takes. Like any mbedTLS server it takes the first
// group of its own list that the client offers, whatever the client's order.
enum class TlsGroups {
    FastFirst,     // x25519 and secp256r1 lead, the library's others follow: a current gateway
    LibraryOrder,  // the library's own order, secp521r1 first: a gateway left on the defaults
};

struct Scenario {
    ProbeMode probe = ProbeMode::Redirect;
    std::optional<std::string> location;  // Location value instead of http://GATEWAY/; "" = none
    std::string banner = "TavexServer1.0";
    std::optional<std::string> loginBanner;  // Server value of login answers, when it differs
    QuoteForm quotes = QuoteForm::Apostrophe;
    std::optional<std::string> v46ip;      // client address on page 0; unset: the request's source
    std::optional<std::string> v4serip;    // gateway address on page 0; unset: the gateway listener
    std::optional<std::string> loginHost;  // Host the login must carry; unset: v4serip or gateway

    SntpMode sntp = SntpMode::RealClock;
    int64_t sntpUnixTime = 0;  // for FixedTime; written modulo 2^32 after the 1900 offset

    LogoutMode logout = LogoutMode::Ok;
    HostileMode gatewayHostile = HostileMode::None;
    HostileMode tlsHostile = HostileMode::None;
    HostileMode pushHostile = HostileMode::None;  // the push service's answers
    TlsGroups tlsGroups = TlsGroups::FastFirst;
    unsigned trickleDelayMs = 10;
    unsigned hostileIntervalMs = 10;  // pace of the endless header
    unsigned holdLimitMs = 20000;     // longest a misbehaving answer keeps a connection
    uint64_t hostileContentLength = 1000000;

    unsigned trafficKiBPerMinute = 1536;  // how fast an online session's counter grows
    // What the status page writes between the quotes of its time and traffic figures instead
    // of the session's counters, as it is ("1:05", "", "abc"): a gateway with odd figures.
    std::optional<std::string> statusTime;
    std::optional<std::string> statusFlow;

    LoginAnswer badPassword = LoginAnswer::result("01");  // unknown account or wrong password
    LoginAnswer refusal = LoginAnswer::result("01");      // malformed or wrongly signed request

    std::optional<std::string> expectedDeviceIds;  // checks update-report M besides logins seen
    PushOffer push;
};

struct Ports {
    uint16_t probe = 0;
    uint16_t gateway = 0;
    uint16_t gatewayTls = 0;
    uint16_t sntp = 0;
    uint16_t update = 0;
    uint16_t push = 0;
};

struct Header {
    std::string name;
    std::string value;
};

// One exchange as the simulator saw it.
struct Record {
    uint64_t seq = 0;
    Service service = Service::Probe;
    std::string peer;  // "address:port"
    std::string raw;   // request bytes as received (after TLS decryption)
    std::string method;
    std::string target;  // as in the request line, query included
    std::string path;    // target without its query
    std::string version;
    std::vector<Header> headers;  // in wire order
    std::string body;
    // Parsed content: the login form, the update query, push JSON members, SNTP fields.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string verdict = "ok";  // "ok", or why the request is not what a strict peer expects
    std::string answer;          // what the simulator did, in words
    std::string response;        // bytes sent, or meant to be sent, in answer
    bool chkOk = false;          // update report: CHK checks out
    bool mOk = false;            // update report: M is the digest of known device identifiers

    std::optional<std::string> field(const std::string& name) const {
        for (const auto& f : fields)
            if (f.first == name) return f.second;
        return std::nullopt;
    }
    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// An online account as the status page reports it now.
struct Session {
    std::string account;
    std::string clientIp;
    int64_t minutes = 0;
    uint64_t trafficKiB = 0;
};

struct InitialSession {
    std::string account;
    std::string clientIp = "127.0.0.1";
    int64_t minutes = 0;
    uint64_t trafficKiB = 0;
};

struct SimConfig {
    std::string bindAddress = "127.0.0.1";  // loopback only
    Ports ports;                            // 0 = any free port
    Scenario scenario;
    std::vector<Account> accounts;
    std::vector<InitialSession> sessions;
    // Receives each exchange in readable form; may be called from any server thread.
    std::function<void(const std::string&)> log;
    unsigned readLimitMs = 5000;   // longest wait for one whole request
    unsigned maxConnections = 64;  // open connections beyond this are closed at once
};

}  // namespace tavexsim
