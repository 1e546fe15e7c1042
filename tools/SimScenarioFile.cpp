/*
 * Reads the simulator's JSON configuration into a SimConfig, checking every key and value as it
 * goes. Small readers (onlyKeys, str, boolean, integer, choice) each return a typed value or throw
 * BadValue carrying the dotted key path, such as "scenario.push.force: expected true or false".
 * readConfig walks the top level, readScenario and readPush the nested objects, and answer() the
 * login answers used in several places. parse() catches BadValue and returns its text; load()
 * reads the file, caps its size and prefixes the path to any error.
 */
#include "SimScenarioFile.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>

#include "SimText.h"

namespace tavexsim {

namespace {

// 1 << 20 is 1048576 bytes, the 1 MiB named in load()'s error.
constexpr size_t kMaxFileSize = 1 << 20;

// Every reader below throws this with the key path; parse() turns it into the error text.
struct BadValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Rejects a value that is not an object, and any key outside `allowed`. Some callers allow
// "comment" without ever reading it, so the file can carry notes there.
void onlyKeys(const Json::Value& obj, const std::string& where, std::set<std::string> allowed) {
    if (!obj.isObject()) throw BadValue(where + ": expected an object");
    for (const auto& k : obj.getMemberNames())
        if (!allowed.count(k)) throw BadValue(where + ": unknown key \"" + k + "\"");
}

std::string str(const Json::Value& v, const std::string& where) {
    if (!v.isString()) throw BadValue(where + ": expected a text");
    return v.asString();
}

bool boolean(const Json::Value& v, const std::string& where) {
    if (!v.isBool()) throw BadValue(where + ": expected true or false");
    return v.asBool();
}

// Values above INT64_MAX arrive as unsigned and are first clamped to INT64_MAX, so they fail the
// range check with a printable number instead of wrapping to a negative one.
int64_t integer(const Json::Value& v, const std::string& where, int64_t lo, int64_t hi) {
    if (!v.isIntegral()) throw BadValue(where + ": expected a whole number");
    int64_t n = v.isUInt64() ? static_cast<int64_t>(std::min<uint64_t>(v.asUInt64(), INT64_MAX))
                             : v.asInt64();
    if (n < lo || n > hi)
        throw BadValue(where + ": " + std::to_string(n) + " is outside " + std::to_string(lo) +
                       " to " + std::to_string(hi));
    return n;
}

// Compares the text with the listed names in order. On no match, the error lists every name, e.g.
// "scenario.logout: "x" is not one of ok, not-found".
template <typename E>
E choice(const Json::Value& v, const std::string& where,
         std::initializer_list<std::pair<const char*, E>> names) {
    std::string s = str(v, where), all;
    for (const auto& [name, value] : names) {
        if (s == name) return value;
        all += (all.empty() ? "" : ", ") + std::string(name);
    }
    throw BadValue(where + ": \"" + s + "\" is not one of " + all);
}

// The same eight names serve gatewayHostile, tlsHostile and pushHostile.
HostileMode hostile(const Json::Value& v, const std::string& where) {
    return choice<HostileMode>(v, where,
                               {{"none", HostileMode::None},
                                {"silent", HostileMode::Silent},
                                {"huge-length", HostileMode::HugeContentLength},
                                {"endless-header", HostileMode::EndlessHeader},
                                {"trickle", HostileMode::Trickle},
                                {"reset", HostileMode::ResetMidBody},
                                {"trickle-records", HostileMode::TrickleRecords},
                                {"trickle-handshake", HostileMode::TrickleHandshake}});
}

// Without "page", an answer that has a msg is a result page and one without is the success page;
// an explicit "page" overrides this either way. Text fields that are missing keep LoginAnswer's
// own defaults.
LoginAnswer answer(const Json::Value& v, const std::string& where) {
    onlyKeys(v, where, {"page", "msg", "msga", "xip", "mac", "pmsga", "charset", "admits"});
    LoginAnswer a;
    a.successPage = !v.isMember("msg");
    if (v.isMember("page"))
        a.successPage =
            choice<bool>(v["page"], where + ".page", {{"success", true}, {"result", false}});
    if (v.isMember("msg")) a.msg = str(v["msg"], where + ".msg");
    if (v.isMember("msga")) a.msga = str(v["msga"], where + ".msga");
    if (v.isMember("xip")) a.xip = str(v["xip"], where + ".xip");
    if (v.isMember("mac")) a.mac = str(v["mac"], where + ".mac");
    if (v.isMember("pmsga")) {
        // A text goes on the page as it is (malformed lists included); anything else is JSON.
        if (v["pmsga"].isString()) {
            a.pmsga = v["pmsga"].asString();
        } else {
            // A non-text pmsga is written as compact JSON with UTF-8 kept as it is: the list [1,
            // "a"] becomes [1,"a"].
            Json::StreamWriterBuilder b;
            b["indentation"] = "";
            b["emitUTF8"] = true;
            a.pmsga = Json::writeString(b, v["pmsga"]);
        }
    }
    if (v.isMember("charset")) {
        a.charset = str(v["charset"], where + ".charset");
        // Trying the conversion here, on msga and pmsga, turns an unencodable message into a file
        // error instead of a problem found while serving.
        std::string sample = a.msga + a.pmsga.value_or("");
        if (!text::convert(sample, "UTF-8", a.charset))
            throw BadValue(where + ".charset: the message cannot be written in \"" + a.charset +
                           "\"");
    }
    if (v.isMember("admits")) a.admits = boolean(v["admits"], where + ".admits");
    return a;
}

// Port 0 is accepted, and the cast is exact because the range stops at 65535.
uint16_t port(const Json::Value& v, const std::string& where) {
    return static_cast<uint16_t>(integer(v, where, 0, 65535));
}

// Durations in milliseconds, from 0 up to 600000 (ten minutes).
unsigned ms(const Json::Value& v, const std::string& where) {
    return static_cast<unsigned>(integer(v, where, 0, 600000));
}

// Only keys that are present change `p`, so push settings the file omits keep their earlier
// values.
void readPush(const Json::Value& v, PushOffer& p) {
    onlyKeys(v, "scenario.push",
             {"version", "url", "description", "force", "challenge", "challengeRet", "registerRet",
              "accountId"});
    if (v.isMember("version")) p.version = str(v["version"], "scenario.push.version");
    if (v.isMember("url")) p.packageUrl = str(v["url"], "scenario.push.url");
    if (v.isMember("description"))
        p.description = str(v["description"], "scenario.push.description");
    if (v.isMember("force")) p.force = boolean(v["force"], "scenario.push.force");
    if (v.isMember("challenge")) p.challenge = str(v["challenge"], "scenario.push.challenge");
    if (v.isMember("challengeRet"))
        p.challengeRet = str(v["challengeRet"], "scenario.push.challengeRet");
    if (v.isMember("registerRet"))
        p.registerRet = str(v["registerRet"], "scenario.push.registerRet");
    if (v.isMember("accountId")) p.accountId = str(v["accountId"], "scenario.push.accountId");
}

// Every scenario key is optional, and only the keys present change `s`; enum settings take the
// hyphenated names listed beside each one.
void readScenario(const Json::Value& v, Scenario& s) {
    onlyKeys(v, "scenario",
             {"probe",
              "location",
              "banner",
              "loginBanner",
              "quotes",
              "v46ip",
              "v4serip",
              "loginHost",
              "sntp",
              "sntpTime",
              "logout",
              "gatewayHostile",
              "tlsHostile",
              "pushHostile",
              "tlsGroups",
              "trickleDelayMs",
              "hostileIntervalMs",
              "holdLimitMs",
              "hostileContentLength",
              "trafficKiBPerMinute",
              "statusTime",
              "statusFlow",
              "badPassword",
              "refusal",
              "expectedDeviceIds",
              "push"});
    // Optional text fields are set when the key is present and left as they were when it is
    // absent; the file cannot reset one to unset.
    auto opt = [&](const char* k, std::optional<std::string>& out) {
        if (v.isMember(k)) out = str(v[k], std::string("scenario.") + k);
    };
    if (v.isMember("probe"))
        s.probe = choice<ProbeMode>(v["probe"], "scenario.probe",
                                    {{"redirect", ProbeMode::Redirect},
                                     {"page0", ProbeMode::Page0InPlace},
                                     {"open", ProbeMode::OpenPage},
                                     {"silent", ProbeMode::Silent},
                                     {"bad-location", ProbeMode::RedirectBadLocation}});
    opt("location", s.location);
    if (v.isMember("banner")) s.banner = str(v["banner"], "scenario.banner");
    opt("loginBanner", s.loginBanner);
    if (v.isMember("quotes"))
        s.quotes = choice<QuoteForm>(
            v["quotes"], "scenario.quotes",
            {{"apostrophe", QuoteForm::Apostrophe}, {"double", QuoteForm::DoubleQuote}});
    opt("v46ip", s.v46ip);
    opt("v4serip", s.v4serip);
    opt("loginHost", s.loginHost);
    if (v.isMember("sntp"))
        s.sntp = choice<SntpMode>(v["sntp"], "scenario.sntp",
                                  {{"clock", SntpMode::RealClock},
                                   {"fixed", SntpMode::FixedTime},
                                   {"silent", SntpMode::Silent},
                                   {"short", SntpMode::Short},
                                   {"long", SntpMode::Long}});
    // sntpTime allows ±2^40 seconds; sntp() later adds the NTP offset and keeps only the low 32
    // bits.
    if (v.isMember("sntpTime"))
        s.sntpUnixTime =
            integer(v["sntpTime"], "scenario.sntpTime", -(int64_t{1} << 40), int64_t{1} << 40);
    if (v.isMember("logout"))
        s.logout =
            choice<LogoutMode>(v["logout"], "scenario.logout",
                               {{"ok", LogoutMode::Ok}, {"not-found", LogoutMode::NotFound}});
    if (v.isMember("gatewayHostile"))
        s.gatewayHostile = hostile(v["gatewayHostile"], "scenario.gatewayHostile");
    if (v.isMember("tlsHostile")) s.tlsHostile = hostile(v["tlsHostile"], "scenario.tlsHostile");
    if (v.isMember("pushHostile"))
        s.pushHostile = hostile(v["pushHostile"], "scenario.pushHostile");
    if (v.isMember("tlsGroups"))
        s.tlsGroups = choice<TlsGroups>(
            v["tlsGroups"], "scenario.tlsGroups",
            {{"fast-first", TlsGroups::FastFirst}, {"library", TlsGroups::LibraryOrder}});
    if (v.isMember("trickleDelayMs"))
        s.trickleDelayMs = ms(v["trickleDelayMs"], "scenario.trickleDelayMs");
    if (v.isMember("hostileIntervalMs"))
        s.hostileIntervalMs = ms(v["hostileIntervalMs"], "scenario.hostileIntervalMs");
    if (v.isMember("holdLimitMs")) s.holdLimitMs = ms(v["holdLimitMs"], "scenario.holdLimitMs");
    // The lower bound of 1 keeps the hostile length from being zero.
    if (v.isMember("hostileContentLength"))
        s.hostileContentLength = static_cast<uint64_t>(integer(
            v["hostileContentLength"], "scenario.hostileContentLength", 1, int64_t{1} << 40));
    if (v.isMember("trafficKiBPerMinute"))
        s.trafficKiBPerMinute = static_cast<unsigned>(
            integer(v["trafficKiBPerMinute"], "scenario.trafficKiBPerMinute", 0, 1 << 30));
    opt("statusTime", s.statusTime);
    opt("statusFlow", s.statusFlow);
    if (v.isMember("badPassword")) s.badPassword = answer(v["badPassword"], "scenario.badPassword");
    if (v.isMember("refusal")) s.refusal = answer(v["refusal"], "scenario.refusal");
    opt("expectedDeviceIds", s.expectedDeviceIds);
    if (v.isMember("push")) readPush(v["push"], s.push);
}

// Scalar settings merge into `c`, but "accounts" and "sessions" replace the whole list when
// present, and an empty list empties it.
void readConfig(const Json::Value& root, SimConfig& c) {
    onlyKeys(root, "file", {"bind", "ports", "accounts", "sessions", "scenario", "comment"});
    if (root.isMember("bind")) c.bindAddress = str(root["bind"], "bind");
    if (root.isMember("ports")) {
        const Json::Value& p = root["ports"];
        onlyKeys(p, "ports", {"probe", "gateway", "tls", "ntp", "update", "push"});
        if (p.isMember("probe")) c.ports.probe = port(p["probe"], "ports.probe");
        if (p.isMember("gateway")) c.ports.gateway = port(p["gateway"], "ports.gateway");
        if (p.isMember("tls")) c.ports.gatewayTls = port(p["tls"], "ports.tls");
        if (p.isMember("ntp")) c.ports.sntp = port(p["ntp"], "ports.ntp");
        if (p.isMember("update")) c.ports.update = port(p["update"], "ports.update");
        if (p.isMember("push")) c.ports.push = port(p["push"], "ports.push");
    }
    if (root.isMember("accounts")) {
        const Json::Value& list = root["accounts"];
        if (!list.isArray()) throw BadValue("accounts: expected a list");
        c.accounts.clear();
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            std::string where = "accounts[" + std::to_string(i) + "]";
            onlyKeys(list[i], where, {"name", "password", "answer", "comment"});
            Account a;
            // name and password are required: a missing key reads as a null value and fails the
            // text check.
            a.name = str(list[i]["name"], where + ".name");
            a.password = str(list[i]["password"], where + ".password");
            if (list[i].isMember("answer")) a.answer = answer(list[i]["answer"], where + ".answer");
            c.accounts.push_back(a);
        }
    }
    if (root.isMember("sessions")) {
        const Json::Value& list = root["sessions"];
        if (!list.isArray()) throw BadValue("sessions: expected a list");
        c.sessions.clear();
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            std::string where = "sessions[" + std::to_string(i) + "]";
            onlyKeys(list[i], where, {"account", "ip", "minutes", "trafficKiB"});
            InitialSession s;
            s.account = str(list[i]["account"], where + ".account");
            if (list[i].isMember("ip")) s.clientIp = str(list[i]["ip"], where + ".ip");
            if (list[i].isMember("minutes"))
                s.minutes = integer(list[i]["minutes"], where + ".minutes", 0, 1 << 30);
            if (list[i].isMember("trafficKiB"))
                s.trafficKiB = static_cast<uint64_t>(
                    integer(list[i]["trafficKiB"], where + ".trafficKiB", 0, int64_t{1} << 40));
            c.sessions.push_back(s);
        }
    }
    // readScenario receives the existing scenario, so scenario settings also merge key by key.
    if (root.isMember("scenario")) readScenario(root["scenario"], c.scenario);
}

}  // namespace

// Strict mode rejects comments, duplicate keys and text after the root value, so any notes must go
// in the "comment" keys.
bool SimScenarioFile::parse(const std::string& jsonText, SimConfig& config, std::string& error) {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value root;
    std::string jsonError;
    if (!reader->parse(jsonText.data(), jsonText.data() + jsonText.size(), &root, &jsonError)) {
        error = "not valid JSON: " + jsonError;
        return false;
    }
    // Work on a copy so that a bad file leaves the caller's configuration as it was.
    SimConfig next = config;
    try {
        readConfig(root, next);
    } catch (const BadValue& e) {
        error = e.what();
        return false;
    }
    config = std::move(next);
    return true;
}

bool SimScenarioFile::load(const std::string& path, SimConfig& config, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    std::string content;
    char buf[8192];
    // read() fails on the last short chunk but still sets gcount, so the gcount test keeps those
    // final bytes. Reading stops as soon as the total passes 1 MiB, without reading the rest of a
    // larger file.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        content.append(buf, static_cast<size_t>(in.gcount()));
        if (content.size() > kMaxFileSize) {
            error = path + ": larger than 1 MiB";
            return false;
        }
    }
    // The parse error gets the path as a prefix, e.g. "cfg.json: accounts[0].name: expected a
    // text".
    if (!parse(content, config, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace tavexsim
