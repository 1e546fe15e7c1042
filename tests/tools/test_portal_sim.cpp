// The simulator run in-process on ephemeral ports, talked to with hand-written requests.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "PortalSim.h"
#include "SimChecks.h"
#include "SimTestClient.h"

using namespace tavexsim;
using simtest::bodyOf;
using simtest::get;
using simtest::statusLine;
using std::chrono::milliseconds;

namespace {

// Loads the named JSON fixture from the simulator fixtures directory given at build time.
Json::Value fixture(const std::string& name) {
    return testutil::loadFixture(TAVEX_SIM_FIXTURES, name);
}

// The parse error text is dropped; callers get whatever value was read, and their field checks are
// where a bad reply shows up.
Json::Value parseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string error;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &v, &error);
    return v;
}

std::string loginRequest(const std::string& body, const std::string& date, const std::string& time,
                         const std::string& uip, const std::string& host) {
    return "POST / HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\nDate: " + date +
           "\r\nTime: " + time + "\r\nUip: " + uip +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nHost: " + host +
           "\r\nUser-Agent: Tavex-HttpClient\r\n\r\n" + body;
}

// Account, password and device IDs go first in this order; the log test expects the masked form
// "DDDDD=…&upass=****&m1=ABC&0MKKey=" built from the default deviceIds.
std::string form(const std::string& account, const std::string& password,
                 const std::string& deviceIds = "m1=ABC") {
    return "DDDDD=" + account + "&upass=" + password + "&" + deviceIds +
           "&0MKKey=8704929174&ssid=net&ver=1.0.4.201309161.I.M.A";
}

// The JSON is followed directly by the closing delimiter, with no part headers. The boundary
// already starts with "--", so the delimiter line starts with four dashes. Tests alter this tail
// to draw specific verdicts.
std::string pushBody(const std::string& json, const std::string& boundary) {
    return json + "--" + boundary + "--\r\n";
}

std::string pushRequest(const std::string& body, const std::string& boundary, uint16_t port) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nAccept-Charset: UTF-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The client's SNTP request with a given transmit time.
std::string sntpRequest(uint32_t seconds, uint32_t fraction) {
    // Builds a 48-byte packet: a fixed 12-byte header, zeros, then the transmit timestamp
    // big-endian at bytes 40 to 47. Seconds go in 40 to 43 and the fraction in 44 to 47. For
    // example, fraction 0x40000000 gives bytes 40 00 00 00 at 44 to 47, which the SNTP test
    // expects recorded as 1073741824.
    std::string p(48, '\0');
    const unsigned char head[12] = {0x1B, 0, 4, 0xFA, 0, 1, 0, 0, 0, 1, 0, 0};
    p.replace(0, 12, reinterpret_cast<const char*>(head), 12);
    for (int i = 0; i < 4; ++i) {
        p[40 + i] = static_cast<char>(seconds >> (24 - 8 * i));
        p[44 + i] = static_cast<char>(fraction >> (24 - 8 * i));
    }
    return p;
}

// Reads four bytes big-endian from `at`; callers assert the packet is 48 bytes first, so offsets
// up to 44 stay in range.
uint32_t be32(const std::string& p, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[at + i]);
    return v;
}

// Each test gets its own simulator started on its own ports, with a fixed accounts table. The
// first account has a default answer; the others carry result codes.
class PortalSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SimConfig c;
        c.accounts = {
            {"alice", "secret", {}},
            {"bound", "pw", LoginAnswer::result("02")},
            {"chen", "pw", LoginAnswer::result("01", "账号停用")},
            {"notice", "pw", LoginAnswer::result("01", "error1")},
            {"overdue", "pw", LoginAnswer::result("04")},
            {"odd", "pw", LoginAnswer::result("07")},
        };
        // The extra fields are attached by index after the list, so reordering the accounts would
        // move them to the wrong account.
        c.accounts[1].answer.xip = "10.20.30.40";
        c.accounts[1].answer.mac = "00:1A:2B:3C:4D:5E";
        c.accounts[2].answer.charset = "gb2312";
        c.accounts[3].answer.pmsga = R"([{"01":{"error1":"Not from this network"}}])";
        c.scenario.holdLimitMs = 3000;
        sim = std::make_unique<PortalSim>(c);
        std::string error;
        // ASSERT here ends the test if the simulator cannot start, so no test body runs against a
        // null sim.
        ASSERT_TRUE(sim->start(error)) << error;
        gw = sim->gatewayAddress();
    }

    simtest::Received probe() {
        return simtest::httpExchange(sim->ports().probe, get("/", "www.example.com"));
    }
    // Always sends Host 127.0.0.1. The Page0 test relies on this to draw a Host remark once
    // v4serip names another host.
    simtest::Received gateway(const std::string& path) {
        return simtest::httpExchange(sim->ports().gateway, get(path, "127.0.0.1"));
    }

    // Uses a fixed date and time and computes the Uip with SimChecks::loginUip over this exact
    // body, so any body gets a valid signature. Host defaults to the gateway address.
    std::string signedLogin(const std::string& body, const std::string& host = "") {
        const std::string date = "2013-09-16 08:05:09", time = "1379318709";
        return loginRequest(body, date, time, SimChecks::loginUip(body, date, time),
                            host.empty() ? gw : host);
    }

    // Uses a fresh TLS client per call. A failed connect adds a non-fatal failure and returns an
    // empty Received, so the caller's checks fail without a crash.
    simtest::Received tlsExchange(const std::string& request, int limitMs = 5000) {
        simtest::TlsClient client;
        if (!client.connect(sim->ports().gatewayTls, limitMs)) {
            ADD_FAILURE() << client.error();
            return {};
        }
        client.write(request);
        return client.readAll();
    }

    // Waits up to 5 s for at least one record, then takes the newest. Tests that need this
    // exchange's own record call clearRecords first. An empty Record comes back when none arrived.
    Record lastRecord(Service s) {
        EXPECT_TRUE(sim->waitForRecords(s, 1, std::chrono::seconds(5)));
        auto r = sim->records(s);
        return r.empty() ? Record{} : r.back();
    }

    std::unique_ptr<PortalSim> sim;
    std::string gw;
};

}  // namespace

TEST_F(PortalSimTest, ProbeAnswersAsTheScenarioSays) {
    // `location` nullopt leaves the simulator's default (a Location toward the gateway); an empty
    // string makes it send no Location header at all.
    struct Case {
        const char* name;
        ProbeMode mode;
        std::optional<std::string> location;
        std::string status;
        std::string mustHave;
        std::string mustNotHave;
    } cases[] = {
        {"redirect", ProbeMode::Redirect, std::nullopt, "HTTP/1.1 302 Found",
         "\r\nLocation: http://" + gw + "/\r\n", ""},
        {"bad location", ProbeMode::RedirectBadLocation, std::nullopt, "HTTP/1.1 302 Found",
         "\r\nLocation: https://" + gw + "/\r\n", ""},
        {"no location", ProbeMode::Redirect, std::string(), "HTTP/1.1 302 Found", "", "Location:"},
        {"page 0 in place", ProbeMode::Page0InPlace, std::nullopt, "HTTP/1.1 200 OK",
         "<!--TavexWebLoginID_0.htm-->", "Location:"},
        {"open network", ProbeMode::OpenPage, std::nullopt, "HTTP/1.1 200 OK", "</html>", "Tavex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->updateScenario([&](Scenario& s) {
            s.probe = c.mode;
            s.location = c.location;
        });
        auto r = probe();
        // The simulator closes after answering; without a quiet limit the read would otherwise run
        // to its 5 s limit and report timedOut.
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(statusLine(r.bytes), c.status);
        if (!c.mustHave.empty()) {
            EXPECT_NE(r.bytes.find(c.mustHave), std::string::npos);
        }
        if (!c.mustNotHave.empty()) {
            EXPECT_EQ(r.bytes.find(c.mustNotHave), std::string::npos);
        }
        // The client's fixed request form passes without remarks.
        EXPECT_EQ(lastRecord(Service::Probe).verdict, "ok");
    }
    sim->updateScenario([](Scenario& s) { s.probe = ProbeMode::Page0InPlace; });
    auto page0 = probe().bytes;
    EXPECT_NE(page0.find("\r\nServer: TavexServer1.0\r\n"), std::string::npos);
    EXPECT_NE(page0.find("v46ip='127.0.0.1';v4serip='" + gw + "'"), std::string::npos);

    // A silent probe host keeps the connection and never answers.
    sim->updateScenario([](Scenario& s) { s.probe = ProbeMode::Silent; });
    // With a 300 ms quiet limit the read gives up after 300 ms of silence and marks timedOut,
    // instead of waiting the whole 5000 ms.
    auto silent = simtest::httpExchange(sim->ports().probe, get("/", "www.example.com"), 5000, 300);
    EXPECT_TRUE(silent.timedOut);
    EXPECT_TRUE(silent.bytes.empty());
}

TEST_F(PortalSimTest, Page0CarriesTheConfiguredFieldsAndBanner) {
    auto page = gateway("/");
    EXPECT_EQ(statusLine(page.bytes), "HTTP/1.1 200 OK");
    EXPECT_NE(bodyOf(page.bytes).find("v46ip='127.0.0.1';v4serip='" + gw + "';"),
              std::string::npos);
    EXPECT_EQ(lastRecord(Service::Gateway).verdict, "ok");
    // After a redirect the client asks with the redirect's host and port: also its own form.
    simtest::httpExchange(sim->ports().gateway, get("/", gw));
    EXPECT_EQ(lastRecord(Service::Gateway).verdict, "ok");

    sim->updateScenario([](Scenario& s) {
        s.quotes = QuoteForm::DoubleQuote;
        s.banner = "TAVEX-IIS-2.00";
        s.v46ip = "10.9.8.7";
        s.v4serip = "192.0.2.1:8080";
    });
    page = gateway("/");
    EXPECT_NE(page.bytes.find("\r\nServer: TAVEX-IIS-2.00\r\n"), std::string::npos);
    EXPECT_NE(page.bytes.find("v46ip=\"10.9.8.7\";v4serip=\"192.0.2.1:8080\";"), std::string::npos);
    EXPECT_EQ(page.bytes.find("v46ip='"), std::string::npos);
    // The status request carries the gateway's host part only, as the client sends it.
    EXPECT_EQ(lastRecord(Service::Gateway).verdict,
              "not the client's request form: line 4: expected \"Host: 192.0.2.1\", got \"Host: "
              "127.0.0.1\"");
}

TEST_F(PortalSimTest, StatusPageFollowsTheSession) {
    // Zero growth first, so the flow figure set below stays exactly as given.
    sim->updateScenario([](Scenario& s) { s.trafficKiBPerMinute = 0; });
    EXPECT_EQ(bodyOf(gateway("/").bytes).find("<!--TavexWebLoginID_1.htm-->"), std::string::npos);

    sim->setOnline("alice", 125, 1536);
    auto status = bodyOf(gateway("/").bytes);
    EXPECT_NE(status.find("<!--TavexWebLoginID_1.htm-->"), std::string::npos);
    // Both figures are padded to ten characters: "125" takes seven trailing spaces, "1536" takes
    // six.
    EXPECT_NE(status.find("time='125       ';flow='1536      ';fsele"), std::string::npos);

    // While online the counter grows.
    sim->updateScenario([](Scenario& s) { s.trafficKiBPerMinute = 60000000; });
    std::this_thread::sleep_for(milliseconds(20));
    gateway("/");
    Record grown = lastRecord(Service::Gateway);
    ASSERT_TRUE(grown.field("trafficKiB").has_value());
    EXPECT_GT(std::stoull(*grown.field("trafficKiB")), 1536u);

    // The gateway drops the client from outside.
    EXPECT_TRUE(sim->endSession("alice"));
    EXPECT_NE(bodyOf(gateway("/").bytes).find("<!--TavexWebLoginID_0.htm-->"), std::string::npos);

    // Logout ends the session of the asking address; a 404 logout leaves it.
    sim->setOnline("alice");
    // A 404 logout must leave the session in place; only the 200 form ends it.
    sim->updateScenario([](Scenario& s) { s.logout = LogoutMode::NotFound; });
    EXPECT_EQ(statusLine(gateway("/F.htm").bytes), "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(sim->session("alice").has_value());
    sim->updateScenario([](Scenario& s) { s.logout = LogoutMode::Ok; });
    EXPECT_EQ(statusLine(gateway("/F.htm").bytes), "HTTP/1.1 200 OK");
    EXPECT_FALSE(sim->session("alice").has_value());
}

// Replays fixture case 0 with its own date, time and Uip, so the request is the fixture's bytes
// exactly. The record must keep them raw and parse eight headers, zero-based index 4 being Uip.
TEST_F(PortalSimTest, LoginAcceptsTheWorkedExample) {
    Json::Value c = fixture("login-signature.json")["cases"][0];
    std::string request = loginRequest(c["body"].asString(), c["date"].asString(),
                                       c["time"].asString(), c["uip"].asString(), gw);
    auto r = tlsExchange(request);
    EXPECT_EQ(statusLine(r.bytes), "HTTP/1.1 200 OK");
    EXPECT_NE(r.bytes.find("\r\nServer: TavexServer1.0\r\n"), std::string::npos);
    EXPECT_NE(r.bytes.find("<!--TavexWebLoginID_3.htm-->"), std::string::npos);

    Record rec = lastRecord(Service::GatewayTls);
    EXPECT_EQ(rec.verdict, "ok");
    EXPECT_EQ(rec.raw, request);
    EXPECT_EQ(rec.method, "POST");
    ASSERT_EQ(rec.headers.size(), 8u);
    EXPECT_EQ(rec.headers[4].name, "Uip");
    EXPECT_EQ(rec.headers[4].value, c["uip"].asString());
    EXPECT_EQ(rec.field("DDDDD"), "alice");
    EXPECT_EQ(rec.field("deviceIds"), c["deviceIds"].asString());
    EXPECT_EQ(rec.field("ssid"), "campus-wifi");
    EXPECT_EQ(rec.field("tlsVersion"), "TLSv1.2");
    ASSERT_TRUE(sim->session("alice").has_value());
    EXPECT_EQ(sim->session("alice")->clientIp, "127.0.0.1");
}

TEST_F(PortalSimTest, LoginRefusesAnyChangeToASignedRequest) {
    Json::Value c = fixture("login-signature.json")["cases"][0];
    const std::string body = c["body"].asString(), date = c["date"].asString();
    const std::string time = c["time"].asString(), uip = c["uip"].asString();
    // Every case changes exactly one thing in this request, or in its parts, so the refusal can be
    // tied to that one change.
    const std::string good = loginRequest(body, date, time, uip, gw);
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string r = good;
        size_t p = r.find(from);
        EXPECT_NE(p, std::string::npos) << from;
        return r.replace(p, from.size(), to);
    };
    std::string otherUip = uip;
    // Flips the character at index 20 between '0' and '1' (any other character becomes '0'), so it
    // always differs; the fixture's Uip must be at least 21 characters long.
    otherUip[20] = otherUip[20] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string request;
        // Body, Uip and date faults show in the first part of the signature and the time fault in
        // the second. Each Content-Length case relies on the fixture body being 125 bytes.
        std::string verdictStart;
    } cases[] = {
        {"one body byte", replaced("DDDDD=alice", "DDDDD=alicf"), "bad signature: first part"},
        {"one signature byte", loginRequest(body, date, time, otherUip, gw),
         "bad signature: first part"},
        {"one date digit", loginRequest(body, "2013-09-16 08:05:08", time, uip, gw),
         "bad signature: first part"},
        {"one time digit", loginRequest(body, date, "1379318708", uip, gw),
         "bad signature: second part"},
        {"header order",
         replaced("Content-Type: text/xml\r\nCharset: utf-8",
                  "Charset: utf-8\r\nContent-Type: text/xml"),
         "bad header: line 2"},
        {"header name case", replaced("\r\nUip: ", "\r\nUIP: "), "bad header: line 6"},
        {"other gateway in Host", loginRequest(body, date, time, uip, "127.0.0.1"),
         "bad header: line 8"},
        {"date format", loginRequest(body, "2013/09/16 08:05:09", time, uip, gw), "bad date"},
        {"time with leading zero", loginRequest(body, date, "0" + time, uip, gw), "bad time"},
        {"Content-Length one short", replaced("Content-Length: 125", "Content-Length: 124"),
         "malformed request: 1 bytes follow the declared body"},
        {"Content-Length one long", replaced("Content-Length: 125", "Content-Length: 126"),
         "malformed request: body has 125 of the 126 bytes"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Cleared each time so lastRecord waits for this case's record, not an earlier one.
        sim->clearRecords();
        auto r = tlsExchange(k.request);
        EXPECT_EQ(statusLine(r.bytes), "HTTP/1.1 200 OK");
        // The refusal: a result page, invalid account or password.
        EXPECT_NE(r.bytes.find("<!--TavexWebLoginID_2.htm-->"), std::string::npos);
        EXPECT_NE(r.bytes.find("Msg=01;"), std::string::npos);
        Record rec = lastRecord(Service::GatewayTls);
        // rfind with position 0 is a starts-with test.
        EXPECT_EQ(rec.verdict.rfind(k.verdictStart, 0), 0u) << rec.verdict;
        EXPECT_EQ(rec.answer.rfind("refused request", 0), 0u) << rec.answer;
        // No refusal may open a session.
        EXPECT_FALSE(sim->session("alice").has_value());
    }
}

TEST_F(PortalSimTest, LoginAnswersFromTheAccountsTable) {
    // `online` is whether a session must exist after the login. An unknown account gets the same
    // 01 answer as a wrong password. Code 07 is expected to let the client in.
    struct Case {
        std::string account, password;
        std::vector<std::string> mustHave;
        bool online;
    } cases[] = {
        {"alice", "wrong", {"Msg=01;", "msga='';"}, false},
        {"nobody", "pw", {"Msg=01;", "msga='';"}, false},
        {"bound", "pw", {"Msg=02;", "xip=10.20.30.40;mac=00:1A:2B:3C:4D:5E;va"}, false},
        {"chen",
         "pw",
         {"charset=gb2312\"", "Content-Type: text/html; charset=gb2312\r\n",
          "msga='\xd5\xcb\xba\xc5\xcd\xa3\xd3\xc3';"},
         false},
        {"notice",
         "pw",
         {"msga='error1';", R"(pmsga=[{"01":{"error1":"Not from this network"}}];)"},
         false},
        {"overdue", "pw", {"Msg=04;"}, false},
        {"odd", "pw", {"Msg=07;"}, true},  // not a refusal code: the gateway lets it in
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        // Sessions are cleared before each login, so `online` reflects this login alone.
        sim->endAllSessions();
        auto r = tlsExchange(signedLogin(form(c.account, c.password)));
        EXPECT_NE(r.bytes.find("<!--TavexWebLoginID_2.htm-->"), std::string::npos);
        for (const auto& m : c.mustHave) EXPECT_NE(r.bytes.find(m), std::string::npos) << m;
        EXPECT_EQ(lastRecord(Service::GatewayTls).verdict, "ok");
        EXPECT_EQ(sim->session(c.account).has_value(), c.online);
    }
    // The login answer's banner can differ from the rest of the gateway's.
    sim->updateScenario([](Scenario& s) { s.loginBanner = "TavexServer1.1"; });
    auto r = tlsExchange(signedLogin(form("alice", "secret")));
    EXPECT_NE(r.bytes.find("\r\nServer: TavexServer1.1\r\n"), std::string::npos);
    EXPECT_NE(r.bytes.find("<!--TavexWebLoginID_3.htm-->"), std::string::npos);
}

TEST_F(PortalSimTest, TlsListenerOffersOldProtocolVersions) {
    simtest::TlsClient client;
    // connect sets the minimum version to TLS 1.0 too, so a maximum of minor 1 offers TLS 1.0
    // alone.
    ASSERT_TRUE(client.connect(sim->ports().gatewayTls, 5000, MBEDTLS_SSL_MINOR_VERSION_1))
        << client.error();
    EXPECT_EQ(client.version(), "TLSv1.0");
    client.write(signedLogin(form("alice", "secret")));
    EXPECT_NE(client.readAll().bytes.find("<!--TavexWebLoginID_3.htm-->"), std::string::npos);
    EXPECT_EQ(lastRecord(Service::GatewayTls).field("tlsVersion"), "TLSv1.0");
}

// Like any mbedTLS server, the listener takes the first group of its own list that the client
// offers. An mbedTLS 2.28 server reads only the first 11 groups of the client's list, so the
// library's own client list (x25519 twelfth) never gets x25519.
TEST_F(PortalSimTest, TlsListenerTakesTheKeyExchangeGroupInItsOwnOrder) {
    static const mbedtls_ecp_group_id fastFirst[] = {MBEDTLS_ECP_DP_CURVE25519,
                                                     MBEDTLS_ECP_DP_SECP256R1,
                                                     MBEDTLS_ECP_DP_SECP521R1, MBEDTLS_ECP_DP_NONE};
    const struct {
        TlsGroups groups;
        const mbedtls_ecp_group_id* offered;
        unsigned expected;
    } cases[] = {{TlsGroups::FastFirst, fastFirst, 0x001d /* x25519 */},
                 {TlsGroups::FastFirst, nullptr, 0x0017 /* secp256r1 */},
                 {TlsGroups::LibraryOrder, fastFirst, 0x0019 /* secp521r1 */},
                 {TlsGroups::LibraryOrder, nullptr, 0x0019}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Captured by reference, applied before the connect, so each handshake sees its case's
        // group order.
        sim->updateScenario([&](Scenario& s) { s.tlsGroups = c.groups; });
        simtest::TlsClient client;
        client.groups = c.offered;
        ASSERT_TRUE(client.connect(sim->ports().gatewayTls)) << client.error();
        EXPECT_EQ(client.keyExchangeGroup(), c.expected);
        client.write(signedLogin(form("alice", "secret")));
        EXPECT_NE(client.readAll().bytes.find("<!--TavexWebLoginID_3.htm-->"), std::string::npos);
    }
}

// The request keeps one transmit time throughout. Each fixture answer supplies the Unix time to
// serve and the NTP seconds expected back, and the fixture must hold at least six.
TEST_F(PortalSimTest, SntpAnswersWithTheConfiguredTime) {
    const std::string request = sntpRequest(3908988800u, 0x40000000u);
    const Json::Value answers = fixture("sntp.json")["answers"];
    ASSERT_GE(answers.size(), 6u);
    for (const auto& a : answers) {
        uint32_t transmit = a["transmit_seconds"].asUInt();
        SCOPED_TRACE(transmit);
        sim->updateScenario([&](Scenario& s) {
            s.sntp = SntpMode::FixedTime;
            s.sntpUnixTime = a["unix_seconds"].asInt64();
        });
        std::string answer = simtest::udpExchange(sim->ports().sntp, request, 3000);
        ASSERT_EQ(answer.size(), 48u);
        EXPECT_EQ(be32(answer, 40), transmit);
        EXPECT_EQ(answer[0] & 7, 4);                             // server mode
        // Bytes 24 to 31 of the answer must echo bytes 40 to 47 of the request.
        EXPECT_EQ(answer.substr(24, 8), request.substr(40, 8));  // originate = our transmit
    }
    Record rec = lastRecord(Service::Sntp);
    EXPECT_EQ(rec.verdict, "ok");
    // The record belongs to the last answer in the loop, so this value is the last fixture entry's
    // time; the fraction is the request's 0x40000000 in decimal.
    EXPECT_EQ(rec.field("unixSeconds"), "1700000000");
    EXPECT_EQ(rec.field("transmitFraction"), "1073741824");

    sim->updateScenario([](Scenario& s) { s.sntp = SntpMode::RealClock; });
    std::string now = simtest::udpExchange(sim->ports().sntp, request, 3000);
    ASSERT_EQ(now.size(), 48u);
    // Converts the answer's NTP seconds to Unix time with the offset and compares it with the
    // local clock, truncated to 32 bits; within 60 s passes.
    long long skew = static_cast<long long>(be32(now, 40) - SimChecks::kNtpUnixOffset) -
                     static_cast<long long>(static_cast<uint32_t>(std::time(nullptr)));
    EXPECT_LE(std::llabs(skew), 60);

    struct Mode {
        SntpMode mode;
        size_t size;
    } modes[] = {{SntpMode::Short, 47}, {SntpMode::Long, 68}, {SntpMode::Silent, 0}};
    for (const auto& m : modes) {
        sim->updateScenario([&](Scenario& s) { s.sntp = m.mode; });
        // The silent mode waits only 300 ms, since no answer will come and a 3 s wait would add
        // nothing.
        EXPECT_EQ(simtest::udpExchange(sim->ports().sntp, request, m.size ? 3000 : 300).size(),
                  m.size);
    }
    // A request not in the client's form is still answered, and remarked upon.
    sim->updateScenario([](Scenario& s) { s.sntp = SntpMode::RealClock; });
    std::string v4 = request;
    // Only the first header byte changes, so the remark is about the header alone.
    v4[0] = 0x23;
    EXPECT_EQ(simtest::udpExchange(sim->ports().sntp, v4, 3000).size(), 48u);
    EXPECT_EQ(lastRecord(Service::Sntp).verdict,
              "first 12 bytes are not the client's request header");
}

// The first report comes before any login or expected IDs, so CHK can be checked but M cannot.
TEST_F(PortalSimTest, UpdateReceiverChecksChkAndM) {
    // Nothing known yet about the device: M cannot be checked.
    Json::Value cases = fixture("update-report.json")["cases"];
    std::string first = cases[0]["path"].asString();
    simtest::httpExchange(sim->ports().update, get(first, "update.example.com"));
    Record unknown = lastRecord(Service::Update);
    EXPECT_TRUE(unknown.chkOk);
    EXPECT_FALSE(unknown.mOk);
    EXPECT_EQ(unknown.verdict, "M unverified: no device identifiers known yet");

    for (const auto& c : cases) {
        std::string path = c["path"].asString();
        SCOPED_TRACE(path);
        // Each case supplies the device IDs M must match, since no login has given them.
        sim->updateScenario([&](Scenario& s) { s.expectedDeviceIds = c["deviceIds"].asString(); });
        sim->clearRecords();
        auto r = simtest::httpExchange(sim->ports().update, get(path, "update.example.com"));
        EXPECT_EQ(statusLine(r.bytes), "HTTP/1.1 200 OK");
        Record rec = lastRecord(Service::Update);
        EXPECT_TRUE(rec.chkOk);
        EXPECT_TRUE(rec.mOk);
        EXPECT_EQ(rec.verdict, "ok");
        EXPECT_EQ(rec.field("TYPE"), c["type"].asString());
        // The fixture paths carry an empty KEY, and the record must keep it as "".
        EXPECT_EQ(rec.field("KEY"), "");

        // One byte changed in CHK, or in M, is caught.
        std::string chk = c["chk"].asString(), badChk = chk;
        // The last CHK character flips between '1' and '2' (any other becomes '1'); the path must
        // contain "&CHK=" followed by this value.
        badChk.back() = badChk.back() == '1' ? '2' : '1';
        std::string bad = path;
        bad.replace(bad.find("&CHK=" + chk) + 5, chk.size(), badChk);
        simtest::httpExchange(sim->ports().update, get(bad, "update.example.com"));
        rec = lastRecord(Service::Update);
        EXPECT_FALSE(rec.chkOk);
        EXPECT_TRUE(rec.mOk);
        EXPECT_EQ(rec.verdict.rfind("bad CHK", 0), 0u) << rec.verdict;

        bad = path;
        // Changing the path's last character is expected to break M alone, leaving CHK valid.
        bad.back() = bad.back() == '0' ? '1' : '0';
        simtest::httpExchange(sim->ports().update, get(bad, "update.example.com"));
        rec = lastRecord(Service::Update);
        EXPECT_TRUE(rec.chkOk);
        EXPECT_FALSE(rec.mOk);
    }
}

// A signed login that sends these device IDs makes them known, so fixture case 3, which uses the
// same IDs, checks M without expectedDeviceIds.
TEST_F(PortalSimTest, UpdateReportMIsCheckedAgainstTheDeviceIdsOfALogin) {
    const std::string ids = "m1=3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    tlsExchange(signedLogin(form("alice", "secret", ids)));
    Json::Value c = fixture("update-report.json")["cases"][3];
    ASSERT_EQ(c["deviceIds"].asString(), ids);
    simtest::httpExchange(sim->ports().update, get(c["path"].asString(), "update.example.com"));
    Record rec = lastRecord(Service::Update);
    EXPECT_TRUE(rec.mOk);
    EXPECT_EQ(rec.verdict, "ok");
    // A report the client sends from another thread is waited for, with a bound.
    EXPECT_FALSE(sim->waitForRecords(Service::Update, 2, milliseconds(50)));
}

// The challenge must be fetched first; its text goes into the checkcode, md5Hex(token + challenge
// + md5Hex(key)). The offer must then carry the configured version and force flag.
TEST_F(PortalSimTest, PushServiceOffersTheConfiguredVersion) {
    sim->updateScenario([](Scenario& s) {
        s.push.version = "2.0.1";
        s.push.force = true;
        s.push.accountId = "1234567890";
    });
    const std::string boundary = "--iosTvPalmHttpClient_65A1B2C3";
    const uint16_t port = sim->ports().push;
    auto challengeReply = simtest::httpExchange(
        port, pushRequest(pushBody(R"({"cmd":"getclientchanllenge"})", boundary), boundary, port));
    Json::Value challenge = parseJson(bodyOf(challengeReply.bytes));
    ASSERT_EQ(challenge["ret"].asString(), "0");
    std::string text = challenge["chanllenge"].asString();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(lastRecord(Service::Push).verdict, "ok");

    const std::string token = "3F2504E04F8911D39A0C0305E82C3301";
    auto registration = [&](const std::string& checkcode) {
        Json::Value r;
        r["cmd"] = "register";
        r["tokenid"] = token;
        r["body"]["appid"] = SimChecks::md5Hex("1234567890");
        r["body"]["checkcode"] = checkcode;
        r["body"]["model"] = "x86_64 Debian 12";
        r["body"]["system"] = "Debian 12";
        r["body"]["appver"] = "1.0.4";
        return Json::writeString(Json::StreamWriterBuilder(), r);
    };
    std::string good =
        SimChecks::md5Hex(token + text + SimChecks::md5Hex("7c1e0d9a3b5f42e68a0c9d7b1e3f5a20"));
    auto offer = parseJson(
        bodyOf(simtest::httpExchange(
                   port, pushRequest(pushBody(registration(good), boundary), boundary, port))
                   .bytes));
    EXPECT_EQ(offer["ret"].asString(), "0");
    EXPECT_EQ(offer["body"]["applastver"].asString(), "2.0.1");
    EXPECT_EQ(offer["body"]["isforceupgrade"].asString(), "1");
    EXPECT_FALSE(offer["body"]["apppkgurl"].asString().empty());
    Record rec = lastRecord(Service::Push);
    EXPECT_EQ(rec.verdict, "ok");
    EXPECT_EQ(rec.field("chanllenge"), text);

    std::string bad = good;
    // Flips the first checkcode character so it matches no issued challenge.
    bad[0] = bad[0] == 'a' ? 'b' : 'a';
    auto refused = parseJson(
        bodyOf(simtest::httpExchange(
                   port, pushRequest(pushBody(registration(bad), boundary), boundary, port))
                   .bytes));
    EXPECT_EQ(refused["ret"].asString(), "1");
    EXPECT_EQ(lastRecord(Service::Push).verdict, "bad checkcode: matches no challenge issued");

    // A body without the closing delimiter is still answered, and remarked upon.
    simtest::httpExchange(port, pushRequest(R"({"cmd":"getclientchanllenge"})", boundary, port));
    EXPECT_EQ(lastRecord(Service::Push).verdict, "body does not end with the closing delimiter");
}

// The push service holds the client to its exact form: the order of the two requests, the
// body's bytes, the boundary, the headers, and each challenge used once.
TEST_F(PortalSimTest, PushServiceRecordsEveryDepartureFromTheClientsForm) {
    const uint16_t port = sim->ports().push;
    const std::string account = "4310275968";
    sim->updateScenario([&](Scenario& s) { s.push.accountId = account; });
    const std::string token = "3F2504E04F8911D39A0C0305E82C3301";
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    char hex[16];
    // Sixteen bytes fit the at most eight hex digits and the terminator.
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(now & 0xffffffff));
    const std::string boundary = std::string("--iosTvPalmHttpClient_") + hex;
    auto registration = [&](const std::string& challenge, const std::string& appver) {
        return R"({"body":{"appid":")" + SimChecks::md5Hex(account) + R"(","appver":)" + appver +
               R"(,"checkcode":")" +
               SimChecks::pushCheckcode(token, challenge, "7c1e0d9a3b5f42e68a0c9d7b1e3f5a20") +
               R"(","model":"Box 12","system":"12"},"cmd":"register","tokenid":")" + token +
               R"("})";
    };
    // Gives the newest push verdict paired with the reply's "ret", so one comparison checks both.
    auto send = [&](const std::string& request) {
        Json::Value reply = parseJson(bodyOf(simtest::httpExchange(port, request).bytes));
        return std::make_pair(lastRecord(Service::Push).verdict, reply["ret"].asString());
    };
    // Each call issues a fresh challenge, so every case below gets one that is not yet spent.
    auto challenge = [&] {
        auto r = simtest::httpExchange(
            port,
            pushRequest(pushBody(R"({"cmd":"getclientchanllenge"})", boundary), boundary, port));
        return parseJson(bodyOf(r.bytes))["chanllenge"].asString();
    };

    // A registration before any challenge was issued is refused.
    EXPECT_EQ(
        send(pushRequest(pushBody(registration("x", R"("1.0.4")"), boundary), boundary, port)),
        std::make_pair(std::string("register before any challenge was issued"), std::string("1")));

    const std::string c1 = challenge();
    EXPECT_EQ(lastRecord(Service::Push).verdict, "ok");
    const std::string good =
        pushRequest(pushBody(registration(c1, R"("1.0.4")"), boundary), boundary, port);
    EXPECT_EQ(send(good), std::make_pair(std::string("ok"), std::string("0")));
    // The same registration again: its challenge is spent.
    EXPECT_EQ(send(good),
              std::make_pair(std::string("bad checkcode: its challenge was already used"),
                             std::string("1")));

    // Leaves the request unchanged when `from` is absent, so a broken edit would show as a wrong
    // verdict.
    auto withHeader = [&](std::string request, const std::string& from, const std::string& to) {
        const size_t at = request.find(from);
        if (at != std::string::npos) request.replace(at, from.size(), to);
        return request;
    };
    const struct {
        std::function<std::string(const std::string& challenge)> request;
        std::string verdict;
    } cases[] = {
        {[&](const std::string& c) {
             return pushRequest(registration(c, R"("1.0.4")") + " --" + boundary + "--\r\n",
                                boundary, port);
         },
         "bytes between the JSON and the delimiter"},
        {[&](const std::string& c) {
             return pushRequest(pushBody(registration(c, R"("1.0.4")"), boundary) + "junk",
                                boundary, port);
         },
         "body does not end with the closing delimiter"},
        {[&](const std::string& c) {
             return pushRequest(pushBody(registration(c, R"("1.0.4")"), "--other_1"), "--other_1",
                                port);
         },
         "unexpected boundary form: --other_1"},
        {[&](const std::string& c) {
             return withHeader(
                 pushRequest(pushBody(registration(c, R"("1.0.4")"), boundary), boundary, port),
                 "Accept-Charset: UTF-8\r\n", "");
         },
         "Accept-Charset is not UTF-8"},
        {[&](const std::string& c) {
             return withHeader(
                 pushRequest(pushBody(registration(c, R"("1.0.4")"), boundary), boundary, port),
                 "Host: 127.0.0.1:", "Host: push.example.com:");
         },
         "Host is push.example.com:" + std::to_string(port) +
             ", not 127.0.0.1:" + std::to_string(port)},
        {[&](const std::string& c) {
             return pushRequest(pushBody(registration(c, "104"), boundary), boundary, port);
         },
         "no appver text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        EXPECT_EQ(send(c.request(challenge())).first, c.verdict);
    }
}

TEST_F(PortalSimTest, ScenariosSwitchBetweenRequests) {
    Scenario open;
    open.probe = ProbeMode::OpenPage;
    Scenario portal;
    portal.probe = ProbeMode::Page0InPlace;
    portal.banner = "TAVEX-IIS-2.00";
    // Two rounds make sure switching works in both directions more than once; the four probes
    // leave four records in order.
    for (int round = 0; round < 2; ++round) {
        sim->setScenario(open);
        EXPECT_EQ(probe().bytes.find("Tavex"), std::string::npos);
        sim->setScenario(portal);
        EXPECT_NE(probe().bytes.find("Server: TAVEX-IIS-2.00"), std::string::npos);
    }
    auto records = sim->records(Service::Probe);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].answer, "200 ordinary page (open network)");
    EXPECT_EQ(records[1].answer, "200 page 0 in the probe host's place");
    sim->clearRecords();
    // records() with no service covers all services, so clearing must empty every one.
    EXPECT_TRUE(sim->records().empty());
}

TEST(PortalSimStart, BindsLoopbackOnly) {
    struct Case {
        const char* address;
        bool ok;
    } cases[] = {
        {"127.0.0.1", true},    {"127.0.0.2", true}, {"localhost", true}, {"0.0.0.0", false},
        {"192.168.1.1", false}, {"::1", false},      {"127.1", false},    {"", false},
        {"127.0.0.1 ", false}};
    for (const auto& c : cases) {
        SimConfig config;
        config.bindAddress = c.address;
        PortalSim sim(config);
        std::string error;
        EXPECT_EQ(sim.start(error), c.ok) << c.address << ": " << error;
        if (!c.ok) {
            EXPECT_NE(error.find("not a loopback address"), std::string::npos);
        }
    }
}

TEST(PortalSimStart, TakenPortIsReported) {
    PortalSim first;
    std::string error;
    ASSERT_TRUE(first.start(error)) << error;
    SimConfig config;
    // The second simulator asks for the first one's gateway port while it is still listening, so
    // its start must fail and name the service.
    config.ports.gateway = first.ports().gateway;
    PortalSim second(config);
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("gateway: cannot listen on 127.0.0.1:"), std::string::npos) << error;
}

// The log is read by people and kept in files: the login's passwords never go into it, whether
// the form was understood or not; the rest of the exchange stays readable, and the records keep
// the password for the tests that check it.
TEST(PortalSimLog, PasswordsNeverReachTheLog) {
    SimConfig config;
    // The password holds '&' and '!' so the masking cannot stop at a form separator.
    config.accounts = {{"alice", "s3cr&t!", {}}};
    std::mutex mutex;
    std::string log;
    // Guarded by a mutex because the test thread reads `log` while the simulator may still be
    // appending to it.
    config.log = [&](const std::string& block) {
        std::lock_guard lock(mutex);
        log += block;
    };
    PortalSim sim(config);
    std::string error;
    ASSERT_TRUE(sim.start(error)) << error;
    const struct {
        std::string body;
        std::string password;
    } cases[] = {
        {form("alice", "s3cr&t!"), "s3cr&t!"},                          // accepted
        {form("alice", "wr&ng-pw"), "wr&ng-pw"},                        // wrong password
        {form("nobody", "n0b0dy-pw", "m1=A&m1=B"), "n0b0dy-pw"},        // unknown account
        {"DDDDD=alice&upass=half-a-form-pw&ssid=x", "half-a-form-pw"},  // not understood
    };
    const std::string date = "2013-09-16 08:05:09", time = "1379318709";
    for (const auto& c : cases) {
        simtest::TlsClient client;
        ASSERT_TRUE(client.connect(sim.ports().gatewayTls)) << client.error();
        client.write(loginRequest(c.body, date, time, SimChecks::loginUip(c.body, date, time),
                                  sim.gatewayAddress()));
        client.readAll();
    }
    ASSERT_TRUE(
        sim.waitForRecords(Service::GatewayTls, std::size(cases), std::chrono::seconds(10)));
    // The log line follows its record; wait (boundedly) for the last one.
    std::string text;
    // Polls at most 500 times 20 ms, about 10 s, until there is one log line per login.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mutex);
            text = log;
        }
        size_t lines = 0;
        // ++at moves past each match, so every line is counted once.
        for (size_t at = 0; (at = text.find(" gateway-tls from ", at)) != std::string::npos; ++at)
            ++lines;
        if (lines == std::size(cases)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& c : cases) EXPECT_EQ(text.find(c.password), std::string::npos) << text;
    EXPECT_NE(text.find("DDDDD=alice&upass=****&m1=ABC&0MKKey="), std::string::npos) << text;
    EXPECT_NE(text.find("  = upass: ****\n"), std::string::npos) << text;
    // Records are not masked: the first one keeps the accepted login's real password.
    EXPECT_EQ(sim.records(Service::GatewayTls).front().field("upass"), "s3cr&t!");
}
