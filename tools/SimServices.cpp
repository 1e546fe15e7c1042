/*
 * Answers each simulated service (probe host, gateway pages, login, update report, push
 * registration and SNTP). Each handler records in a Record what was asked, what went back, and a
 * verdict on whether the request matched the client's exact form. A handler takes a parsed request
 * and the current Scenario and returns the reply bytes; an empty HttpReply or string means no
 * answer. Handlers share SimState for sessions, device identifiers and push challenges, so order
 * matters: a login stores the device identifiers a later update's M digest is checked against, and
 * a register needs a challenge issued earlier. setVerdict keeps only the first problem found.
 */
#include "SimServices.h"

#include <json/json.h>

#include <cctype>
#include <chrono>
#include <memory>

#include "SimChecks.h"
#include "SimText.h"

namespace tavexsim {

namespace {

constexpr const char* kWebServer = "SimWeb/1.0";  // the public host's banner: not a portal's
constexpr const char* kPushServer = "SimPush/1.0";
constexpr const char* kUpdatePath = "/TVCLIENT/UPDATE";
// The expected start of the push multipart boundary; what follows must be upper-case hex.
constexpr const char* kBoundaryPrefix = "--iosTvPalmHttpClient_";

std::string hostPart(const std::string& gateway) {
    return gateway.substr(0, gateway.find(':'));
}

std::string compactJson(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

bool parseJson(const std::string& text, Json::Value& out, std::string& error) {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &out, &error);
}

// Exactly n characters from 0-9 and a-f; upper-case letters fail.
bool isLowerHex(const std::string& s, size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// One to eight upper-case hex digits with no leading zero except "0" itself: "1A0" passes, while
// "01A" and "1a0" fail.
bool isUpperHexNoLeadingZero(const std::string& s) {
    if (s.empty() || s.size() > 8 || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Digits only, then laid out as YYYY-MM-DD hh:mm:ss so that the calendar and clock range checks
// come from SimChecks::isDateText.
bool isTimestamp14(const std::string& s) {
    if (s.size() != 14 || !text::parseUnsigned(s, 14)) return false;
    // Reuse the date check on the same fields laid out the other way.
    std::string d = s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " +
                    s.substr(8, 2) + ":" + s.substr(10, 2) + ":" + s.substr(12, 2);
    return SimChecks::isDateText(d);
}

// Writes v big-endian into four bytes that already exist at `at`; the string is not grown.
void putBE32(std::string& p, size_t at, uint32_t v) {
    p[at] = static_cast<char>(v >> 24);
    p[at + 1] = static_cast<char>(v >> 16);
    p[at + 2] = static_cast<char>(v >> 8);
    p[at + 3] = static_cast<char>(v);
}

// Reads through unsigned char so that bytes of 0x80 and above do not sign-extend into the high
// bits.
uint32_t getBE32(const std::string& p, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(p[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(p[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(p[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(p[at + 3]));
}

// Once the verdict is no longer "ok", later calls change nothing, so the first problem reported is
// the one kept.
void setVerdict(Record& rec, const std::string& v) {
    if (rec.verdict == "ok") rec.verdict = v;
}

}  // namespace

SimServices::SimServices(SimState& state, std::string bindAddress)
    : state_(state), bindAddress_(std::move(bindAddress)) {}

std::string SimServices::gatewayAddress() const {
    return bindAddress_ + ":" + std::to_string(ports_.gateway);
}

// Order of precedence: the scenario's loginHost, then v4serip, then the simulator's own gateway
// address with its port.
std::string SimServices::expectedLoginHost(const Scenario& sc) const {
    if (sc.loginHost) return *sc.loginHost;
    if (sc.v4serip) return *sc.v4serip;
    return gatewayAddress();
}

// Scenario overrides win; otherwise page 0 shows the peer's own address and the real gateway
// address.
std::string SimServices::page0For(const std::string& peerIp, const Scenario& sc) const {
    return SimPages::page0(sc.v46ip.value_or(peerIp), sc.v4serip.value_or(gatewayAddress()),
                           sc.quotes);
}

// An explicit `host` goes into the expected template. With an empty one the request's own Host is
// used, so only the rest of the header block can differ.
void SimServices::noteGetForm(const SimHttpMessage& req, const std::string& host, Record& rec) {
    if (!req.readProblem.empty()) setVerdict(rec, "malformed request: " + req.readProblem);
    if (!req.problem.empty()) setVerdict(rec, "malformed request: " + req.problem);
    std::string h = host.empty() ? req.header("Host").value_or("") : host;
    std::string diff = req.firstDifference(SimChecks::getTemplate(req.target, h));
    if (!diff.empty()) setVerdict(rec, "not the client's request form: " + diff);
}

HttpReply SimServices::badRequest(const std::string& why, Record& rec) {
    setVerdict(rec, "malformed request: " + why);
    rec.answer = "400 bad request";
    return SimPages::response("400 Bad Request", "", "text/plain", "bad request\n");
}

// Both redirect modes point at the gateway, over http for Redirect and over https for
// RedirectBadLocation. A scenario location replaces either one, and an empty location sends the
// 302 with no Location header.
HttpReply SimServices::probe(const SimHttpMessage& req, const std::string& peerIp,
                             const Scenario& sc, Record& rec) {
    noteGetForm(req, "", rec);
    std::string gw = gatewayAddress();
    switch (sc.probe) {
        case ProbeMode::Silent:
            rec.answer = "no answer (silent probe host)";
            return {};
        case ProbeMode::OpenPage:
            rec.answer = "200 ordinary page (open network)";
            return SimPages::response("200 OK", kWebServer, "text/html", SimPages::openPage());
        case ProbeMode::Page0InPlace:
            rec.answer = "200 page 0 in the probe host's place";
            return SimPages::response("200 OK", sc.banner, "text/html", page0For(peerIp, sc));
        case ProbeMode::Redirect:
        case ProbeMode::RedirectBadLocation: {
            std::string location =
                sc.probe == ProbeMode::Redirect ? "http://" + gw + "/" : "https://" + gw + "/";
            if (sc.location) location = *sc.location;
            std::string extra = location.empty() ? "" : "Location: " + location + "\r\n";
            rec.answer = location.empty() ? "302 without Location" : "302 to " + location;
            return SimPages::response(
                "302 Found", sc.banner, "text/html",
                "<html><body><a href=\"" + location + "\">Please log in</a></body></html>\n",
                extra);
        }
    }
    return {};
}

HttpReply SimServices::gateway(const SimHttpMessage& req, const std::string& peerIp,
                               const Scenario& sc, Record& rec) {
    // Status and logout carry the gateway's host part; the request that follows a redirect
    // carries the redirect's host with its port.
    std::string gatewayText = expectedLoginHost(sc);
    std::string host = req.header("Host").value_or("");
    noteGetForm(req, host == gatewayText ? gatewayText : hostPart(gatewayText), rec);
    if (req.path == "/") {
        // An online client gets the status page. The scenario may replace either figure with raw
        // text, and the other figure then keeps the session's value.
        if (auto s = state_.sessionOfClient(peerIp)) {
            rec.answer = "200 status page: " + s->account + ", " + std::to_string(s->minutes) +
                         " min, " + std::to_string(s->trafficKiB) + " KiB";
            rec.fields = {{"account", s->account},
                          {"minutes", std::to_string(s->minutes)},
                          {"trafficKiB", std::to_string(s->trafficKiB)}};
            if (sc.statusTime || sc.statusFlow) {
                const std::string time = sc.statusTime.value_or(std::to_string(s->minutes));
                const std::string flow = sc.statusFlow.value_or(std::to_string(s->trafficKiB));
                rec.answer += " (figures written as \"" + text::readable(time) + "\" and \"" +
                              text::readable(flow) + "\")";
                return SimPages::response("200 OK", sc.banner, "text/html",
                                          SimPages::statusPage(time, flow));
            }
            return SimPages::response("200 OK", sc.banner, "text/html",
                                      SimPages::statusPage(s->minutes, s->trafficKiB));
        }
        rec.answer = "200 page 0 (not online)";
        return SimPages::response("200 OK", sc.banner, "text/html", page0For(peerIp, sc));
    }
    if (req.path == "/F.htm") {
        if (sc.logout == LogoutMode::NotFound) {
            rec.answer = "404 for the logout page (session kept)";
            return SimPages::response("404 Not Found", sc.banner, "text/html",
                                      SimPages::notFoundPage());
        }
        // Ends the sessions of this client address; a count of zero only changes the record text.
        size_t ended = state_.endSessionsOf(peerIp);
        rec.answer = ended ? "200 logged out" : "200 logout page (no session was open)";
        return SimPages::response("200 OK", sc.banner, "text/html", SimPages::logoutPage());
    }
    rec.answer = "404 unknown page";
    return SimPages::response("404 Not Found", sc.banner, "text/html", SimPages::notFoundPage());
}

// An explicit admits setting wins, then a success page admits. A result page refuses only when its
// Msg is one of the listed codes; any other Msg, an empty one included, admits.
bool SimServices::admits(const LoginAnswer& a) {
    if (a.admits) return *a.admits;
    if (a.successPage) return true;
    static const char* refusals[] = {"00", "01", "02", "03", "04", "05",
                                     "06", "08", "09", "10", "11"};
    for (const char* r : refusals)
        if (a.msg == r) return false;
    return true;
}

HttpReply SimServices::answerLogin(const LoginAnswer& a, const Scenario& sc, Record& rec,
                                   const std::string& what) {
    // loginBanner, when set, replaces the Server header for login answers only.
    std::string banner = sc.loginBanner.value_or(sc.banner);
    if (a.successPage) {
        rec.answer = what + ": success page";
        return SimPages::response("200 OK", banner, "text/html", SimPages::successPage());
    }
    bool encodingFailed = false;
    std::string page = SimPages::resultPage(a, encodingFailed);
    rec.answer = what + ": result page Msg=" + a.msg + " msga='" + a.msga + "'";
    if (!a.charset.empty()) rec.answer += " in " + a.charset;
    if (encodingFailed) rec.answer += " (message has no form in " + a.charset + ", sent as UTF-8)";
    std::string type = a.charset.empty() ? "text/html" : "text/html; charset=" + a.charset;
    return SimPages::response("200 OK", banner, type, page);
}

HttpReply SimServices::login(const SimHttpMessage& req, const std::string& peerIp,
                             const Scenario& sc, Record& rec) {
    // Only a well-formed non-POST request gets page 0 here; a malformed request of any method goes
    // on to checkLogin.
    if (req.problem.empty() && req.readProblem.empty() && req.method != "POST") {
        noteGetForm(req, hostPart(expectedLoginHost(sc)), rec);
        setVerdict(rec, "not a login request");
        rec.answer = "200 page 0 (not a login request)";
        return SimPages::response("200 OK", sc.banner, "text/html", page0For(peerIp, sc));
    }
    // The account decides which password may hold "&"; find it before the full check.
    std::optional<Account> account;
    // The name is the text between "DDDDD=" at offset 0 and the first "&upass=", so a body
    // "DDDDD=u1&upass=p" looks up "u1". Without that layout no account is found, and checkLogin
    // gets no password.
    if (req.body.rfind("DDDDD=", 0) == 0) {
        size_t end = req.body.find("&upass=");
        if (end != std::string::npos) account = state_.account(req.body.substr(6, end - 6));
    }
    auto check = SimChecks::checkLogin(req, expectedLoginHost(sc),
                                       account ? std::optional(account->password) : std::nullopt);
    rec.fields.insert(rec.fields.end(), check.form.begin(), check.form.end());
    // The verdict is assigned directly, so checkLogin's verdict replaces any earlier one.
    rec.verdict = check.verdict;
    if (check.verdict != "ok") return answerLogin(sc.refusal, sc, rec, "refused request");

    std::string name = rec.field("DDDDD").value_or("");
    std::string password = rec.field("upass").value_or("");
    // Device identifiers are stored before the account is judged, so even a refused login makes
    // them available to update()'s M check.
    state_.noteDeviceIds(rec.field("deviceIds").value_or(""));
    if (!account) return answerLogin(sc.badPassword, sc, rec, "unknown account " + name);
    if (account->password != password)
        return answerLogin(sc.badPassword, sc, rec, "wrong password for " + name);
    // The reply comes from the account's own answer, and a session starts only if that answer
    // admits. An account set up to refuse therefore gets its page but stays offline.
    HttpReply reply = answerLogin(account->answer, sc, rec, "account " + name);
    if (admits(account->answer)) {
        state_.startSession(name, peerIp);
        rec.answer += "; online";
    }
    return reply;
}

// Every request with the right method and path gets 200 OK whatever its query; problems show only
// in the record.
HttpReply SimServices::update(const SimHttpMessage& req, const Scenario&, Record& rec) {
    noteGetForm(req, "", rec);
    auto ok = [] { return SimPages::response("200 OK", "", "text/plain", "OK\n"); };
    if (req.method != "GET" || req.path != kUpdatePath) {
        setVerdict(rec, "not an update report");
        rec.answer = "404 unknown page";
        return SimPages::response("404 Not Found", "", "text/plain", "not found\n");
    }
    size_t pos = 0;
    // Splits on '&' and then on the first '='. An item without '=' gets an empty value, and an
    // empty query yields one empty key, which then fails the order check.
    while (pos <= req.query.size()) {
        size_t amp = req.query.find('&', pos);
        std::string item = req.query.substr(pos, amp == std::string::npos ? amp : amp - pos);
        size_t eq = item.find('=');
        rec.fields.emplace_back(item.substr(0, eq),
                                eq == std::string::npos ? "" : item.substr(eq + 1));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    rec.answer = "200 report received";

    // Keys must appear exactly once each, in this order. A missing, extra, repeated or reordered
    // key fails before any value is checked.
    static const char* order[] = {"TIME", "TYPE", "KEY", "HASH", "VER", "RND", "CHK", "M"};
    std::string keys, want;
    for (const auto& f : rec.fields) keys += (keys.empty() ? "" : ",") + f.first;
    for (const char* k : order) want += (want.empty() ? "" : ",") + std::string(k);
    if (keys != want) {
        setVerdict(rec, "bad query: keys are " + text::readable(keys) + ", expected " + want);
        return ok();
    }
    auto f = [&](const char* k) { return rec.field(k).value_or(""); };
    std::string time = f("TIME"), type = f("TYPE"), key = f("KEY"), hash = f("HASH");
    std::string ver = f("VER"), rnd = f("RND"), chk = f("CHK"), m = f("M");

    // updateChk returns nothing for an unknown TYPE; that leaves chkOk false and also sets the
    // TYPE verdict below.
    auto expected = SimChecks::updateChk(type, time, hash, ver, key, rnd);
    rec.chkOk = expected && chk == *expected;
    bool known = false;
    // isLowerHex is tested first, so the digest lookup only sees well-formed values; `known` says
    // whether any identifiers had been stored to compare against.
    bool mMatches = isLowerHex(m, 32) && state_.deviceIdsDigestMatches(m, known);
    rec.mOk = mMatches;

    // The checks run in a fixed order and setVerdict keeps the first failure, so a bad TIME is
    // reported in place of a bad CHK.
    if (!isTimestamp14(time)) setVerdict(rec, "bad TIME: " + text::readable(time));
    if (!expected) setVerdict(rec, "bad TYPE: " + text::readable(type));
    if (!key.empty()) setVerdict(rec, "KEY is not empty");
    if (hash != SimChecks::kReportKey) setVerdict(rec, "bad HASH: " + text::readable(hash));
    if (ver != SimChecks::kClientVersion) setVerdict(rec, "bad VER: " + text::readable(ver));
    if (rnd.size() != 6 || !text::parseUnsigned(rnd, 6))
        setVerdict(rec, "bad RND: " + text::readable(rnd));
    if (!rec.chkOk && expected)
        setVerdict(rec, "bad CHK: expected " + *expected + ", got " + text::readable(chk));
    if (!isLowerHex(m, 32)) {
        setVerdict(rec, "bad M: not 32 lower-case hex digits");
    } else if (!known) {
        setVerdict(rec, "M unverified: no device identifiers known yet");
    } else if (!mMatches) {
        setVerdict(rec, "bad M: not the digest of any device identifiers seen");
    }
    return ok();
}

// Here most mismatches only mark the verdict. The refusal {"ret":"1"} goes back only for an
// unreadable body, an unknown cmd or a failed register check.
HttpReply SimServices::push(const SimHttpMessage& req, const Scenario& sc, Record& rec) {
    if (!req.readProblem.empty()) setVerdict(rec, "malformed request: " + req.readProblem);
    auto reply = [&](const Json::Value& v) {
        std::string body = compactJson(v);
        rec.answer = "200 " + body;
        return SimPages::response("200 OK", kPushServer, "application/json; charset=utf-8", body);
    };
    Json::Value refusal;
    refusal["ret"] = "1";
    if (req.method != "POST") setVerdict(rec, "not a POST");
    if (req.path != "/") setVerdict(rec, "path is " + text::readable(req.path) + ", not /");

    std::string type = req.header("Content-Type").value_or("");
    const std::string multipart = "multipart/form-data; boundary=";
    // The prefix match is exact, case included; the boundary is everything after "boundary=",
    // including any further parameters or quotes.
    std::string boundary = type.rfind(multipart, 0) == 0 ? type.substr(multipart.size()) : "";
    rec.fields.emplace_back("boundary", boundary);
    if (boundary.empty()) {
        setVerdict(rec, "Content-Type is not multipart/form-data with a boundary: " +
                            text::readable(type));
    } else if (boundary.rfind(kBoundaryPrefix, 0) != 0 ||
               !isUpperHexNoLeadingZero(boundary.substr(std::string(kBoundaryPrefix).size()))) {
        setVerdict(rec, "unexpected boundary form: " + text::readable(boundary));
    }
    if (req.header("Accept-Charset").value_or("") != "UTF-8")
        setVerdict(rec, "Accept-Charset is not UTF-8");
    const std::string wantHost = bindAddress_ + ":" + std::to_string(ports_.push);
    if (req.header("Host").value_or("") != wantHost)
        setVerdict(rec, "Host is " + text::readable(req.header("Host").value_or("")) + ", not " +
                            wantHost);
    std::string json = req.body;
    // The body must end with "--" + boundary + "--\r\n". That ending is cut off, and what precedes
    // it is parsed as the JSON.
    std::string closing = "--" + boundary + "--\r\n";
    if (!boundary.empty() && json.size() >= closing.size() &&
        json.compare(json.size() - closing.size(), closing.size(), closing) == 0) {
        json.resize(json.size() - closing.size());
    } else {
        setVerdict(rec, "body does not end with the closing delimiter");
    }

    // The client writes the JSON and the delimiter with nothing between them.
    if (!json.empty() && json.back() != '}')
        setVerdict(rec, "bytes between the JSON and the delimiter");
    Json::Value in;
    std::string error;
    if (!parseJson(json, in, error) || !in.isObject()) {
        setVerdict(rec, "body is not a JSON object");
        return reply(refusal);
    }
    auto str = [](const Json::Value& o, const char* k) {
        return o.isObject() && o[k].isString() ? o[k].asString() : std::string();
    };
    std::string cmd = str(in, "cmd");
    rec.fields.emplace_back("cmd", cmd);
    // cmd values are compared exactly as written here, "chanllenge" spelling included.
    if (cmd == "getclientchanllenge") {
        if (in.size() != 1) setVerdict(rec, "members besides \"cmd\" in the challenge request");
        // An empty scenario challenge means a fresh random one for each request, while a fixed one
        // is reissued every time. Either way it is noted for the register that follows.
        std::string challenge = sc.push.challenge.empty() ? text::randomHex(16) : sc.push.challenge;
        state_.noteChallenge(challenge);
        rec.fields.emplace_back("chanllenge", challenge);
        Json::Value out;
        out["ret"] = sc.push.challengeRet;
        out["chanllenge"] = challenge;
        return reply(out);
    }
    if (cmd != "register") {
        setVerdict(rec, "unknown cmd: " + text::readable(cmd));
        return reply(refusal);
    }
    const Json::Value& body = in["body"];
    std::string token = str(in, "tokenid");
    std::string appid = str(body, "appid"), checkcode = str(body, "checkcode");
    rec.fields.emplace_back("tokenid", token);
    for (const char* k : {"appid", "checkcode", "model", "system", "appver"})
        rec.fields.emplace_back(k, str(body, k));

    bool tokenOk = token.size() == 32;
    for (char c : token) tokenOk = tokenOk && std::isalnum(static_cast<unsigned char>(c));
    // With accountId set, appid must equal its md5 hex; without it, any 32 lower-case hex digits
    // pass.
    std::string wantAppid = sc.push.accountId.empty() ? "" : SimChecks::md5Hex(sc.push.accountId);
    std::string matched, spent;
    // Every issued challenge is tried against checkcode, and the last match wins. Spent challenges
    // are tried too, only to tell a reused challenge from an unknown one.
    for (const auto& c : state_.challenges())
        if (SimChecks::pushCheckcode(token, c, sc.push.secret) == checkcode) matched = c;
    for (const auto& c : state_.usedChallenges())
        if (SimChecks::pushCheckcode(token, c, sc.push.secret) == checkcode) spent = c;

    std::string refuse;
    // The refusal reasons are tested in this order, and only the first one that applies is
    // reported.
    if (state_.challengesIssued() == 0) {
        refuse = "register before any challenge was issued";
    } else if (!body.isObject()) {
        refuse = "no body object";
    } else if (!tokenOk) {
        refuse = "bad tokenid: " + text::readable(token);
    } else if (!isLowerHex(appid, 32) || (!wantAppid.empty() && appid != wantAppid)) {
        refuse = "bad appid: " + text::readable(appid);
    } else if (!isLowerHex(checkcode, 32)) {
        refuse = "bad checkcode: not 32 lower-case hex digits";
    } else if (matched.empty() && !spent.empty()) {
        refuse = "bad checkcode: its challenge was already used";
    } else if (matched.empty() || !state_.takeChallenge(matched)) {
        refuse = "bad checkcode: matches no challenge issued";
    }
    if (!refuse.empty()) {
        setVerdict(rec, refuse);
        return reply(refusal);
    }
    // Past this point the registration succeeds; the remaining checks only mark the verdict.
    for (const char* k : {"model", "system", "appver"})
        if (!body[k].isString() || body[k].asString().empty())
            setVerdict(rec, std::string("no ") + k + " text");
    for (const char* k : {"appid", "checkcode", "model", "system", "appver"})
        if (body.isMember(k) && !body[k].isString())
            setVerdict(rec, std::string(k) + " is not a JSON string");
    const std::string model = str(body, "model"), system = str(body, "system");
    // model must end in a blank plus the system text, with something before it: with system "S",
    // "M S" passes while "S" and " S" fail.
    if (model.size() <= system.size() + 1 ||
        model.compare(model.size() - system.size() - 1, std::string::npos, " " + system) != 0)
        setVerdict(rec, "model is not \"<model> <system>\": " + text::readable(model));
    // The sizes expected are three top-level members (cmd, tokenid, body) and five body members.
    if (in.size() != 3 || body.size() != 5) setVerdict(rec, "members besides the expected ones");
    rec.fields.emplace_back("chanllenge", matched);
    Json::Value out;
    out["ret"] = sc.push.registerRet;
    out["body"]["applastver"] = sc.push.version;
    out["body"]["apppkgurl"] = sc.push.packageUrl;
    out["body"]["appverdesc"] = sc.push.description;
    out["body"]["isforceupgrade"] = sc.push.force ? "1" : "0";
    return reply(out);
}

// Returns the datagram to send, or an empty string for no answer.
std::string SimServices::sntp(const std::string& request, const Scenario& sc, Record& rec) {
    rec.raw = request;
    rec.method = "SNTP";
    // Under 48 bytes there is no transmit timestamp to copy, so the request is dropped. Longer
    // requests are answered but marked.
    if (request.size() < 48) {
        rec.verdict = "request of " + std::to_string(request.size()) + " bytes, not 48";
        rec.answer = "dropped";
        return {};
    }
    // Bytes 40-47 hold the client's transmit timestamp: seconds since the NTP era, then a 32-bit
    // fraction.
    uint32_t sent = getBE32(request, 40), fraction = getBE32(request, 44);
    // unixSeconds subtracts the era offset in 32-bit arithmetic, so a timestamp below the offset
    // wraps around.
    rec.fields = {
        {"length", std::to_string(request.size())},
        {"transmitSeconds", std::to_string(sent)},
        {"transmitFraction", std::to_string(fraction)},
        {"unixSeconds", std::to_string(static_cast<uint32_t>(sent - SimChecks::kNtpUnixOffset))}};
    // The client's request form: version 3 client, poll 4, precision -6, one second of root
    // delay and dispersion, no reference or earlier timestamps.
    const std::string head("\x1b\x00\x04\xfa\x00\x01\x00\x00\x00\x01\x00\x00", 12);
    if (request.size() != 48) {
        setVerdict(rec, "request of " + std::to_string(request.size()) + " bytes, not 48");
    } else if (request.compare(0, 12, head) != 0) {
        setVerdict(rec, "first 12 bytes are not the client's request header");
    } else if (request.find_first_not_of('\0', 12) < 40) {
        setVerdict(rec, "reference or earlier timestamps are not zero");
    }

    if (sc.sntp == SntpMode::Silent) {
        rec.answer = "no answer (silent)";
        return {};
    }
    uint32_t seconds, frac = 0;
    if (sc.sntp == SntpMode::FixedTime) {
        // FixedTime uses the scenario's Unix time with a zero fraction; the sum keeps only its low
        // 32 bits.
        seconds = static_cast<uint32_t>(static_cast<uint64_t>(sc.sntpUnixTime) +
                                        SimChecks::kNtpUnixOffset);
    } else {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
        seconds =
            static_cast<uint32_t>(static_cast<uint64_t>(secs.count()) + SimChecks::kNtpUnixOffset);
        // Microseconds scaled to 2^32 parts of a second: 500000 us gives 2^31, which is
        // 2147483648.
        frac = static_cast<uint32_t>((static_cast<uint64_t>(us) << 32) / 1000000);
    }
    std::string p(48, '\0');
    // The reply repeats the request's version bits and its poll byte.
    int version = (static_cast<unsigned char>(request[0]) >> 3) & 7;
    p[0] = static_cast<char>((version << 3) | 4);  // no leap warning, server mode
    p[1] = 1;                                      // stratum 1: a reference clock
    p[2] = request[2];
    p[3] = static_cast<char>(-20);
    putBE32(p, 8, 0x00000010);
    p.replace(12, 4, "LOCL");
    putBE32(p, 16, seconds);
    // The originate field gets the request's transmit bytes unchanged, so the client can pair the
    // reply with its request.
    p.replace(24, 8, request, 40, 8);  // originate: the client's transmit time
    // The receive and transmit fields carry the same instant, and the reference time has seconds
    // only.
    putBE32(p, 32, seconds);
    putBE32(p, 36, frac);
    putBE32(p, 40, seconds);
    putBE32(p, 44, frac);
    rec.fields.emplace_back("answerSeconds", std::to_string(seconds));
    std::string when = sc.sntp == SntpMode::FixedTime ? "fixed time" : "clock time";
    // Short drops the last byte of the transmit fraction; Long appends 20 zero bytes.
    switch (sc.sntp) {
        case SntpMode::Short:
            rec.answer = "47-byte answer (" + when + ")";
            return p.substr(0, 47);
        case SntpMode::Long:
            rec.answer = "68-byte answer (" + when + ")";
            return p + std::string(20, '\0');
        default:
            rec.answer = "48-byte answer (" + when + ", transmit " + std::to_string(seconds) + ")";
            return p;
    }
}

}  // namespace tavexsim
