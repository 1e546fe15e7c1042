// The engine against the portal simulator: real sockets, real TLS, real SNTP, on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "EngineCertificateCheck.h"
#include "EngineDiagnostics.h"
#include "EngineResult.h"
#include "PortalSim.h"
#include "SimEngineConfig.h"
#include "TavexAuth.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using tavexsim::LoginAnswer;
using tavexsim::Scenario;
using tavexsim::Service;
using LoginPath = IEngineDiagnostics::LoginPath;
using StatusOutcome = IEngineDiagnostics::StatusOutcome;

namespace {

// The simulator is told to expect this identifier as m1, and the login form and the update
// report's M field are checked against it.
constexpr char kDeviceId[] = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// A loopback port with nothing listening on it: connects to it are refused.
unsigned closedPort() {
    // The port is read while the socket is listening and the socket is then closed, so a later
    // connect to that port should be refused.
    unsigned short port = 0;
    ::close(testutil::listenLoopback(port));
    return port;
}

// A failure detail is one line of printable ASCII.
bool isOneAsciiLine(const std::string& text) {
    // Bytes below 0x20 (CR, LF, other control bytes) and from 0x7f up (DEL and every byte of a
    // multi-byte UTF-8 character) fail. An empty text passes.
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return false;
    }
    return true;
}

// Every test gets its own simulator, with one account "alice"/"secret" and traffic set to 0 so
// that status figures do not grow while a test runs.
class EngineE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        tavexsim::SimConfig c;
        c.accounts = {{"alice", "secret", LoginAnswer{}}};
        c.scenario.trafficKiBPerMinute = 0;
        c.scenario.expectedDeviceIds = std::string("m1=") + kDeviceId;
        sim = std::make_unique<tavexsim::PortalSim>(c);
        std::string error;
        ASSERT_TRUE(sim->start(error)) << error;
        gateway = sim->gatewayAddress();
    }
    // Each test must end with the engine's background update reports finished within 10000 ms.
    void TearDown() override { EXPECT_TRUE(TavexAuth::waitForUpdateReports(10000)); }

    // The 3000 ms response limit is the figure that appears in the "no answer within 3000 ms"
    // status detail below.
    EngineConfig config() const {
        EngineConfig cfg = testutil::engineConfigFor(*sim);
        cfg.responseLimitMs = 3000;
        return cfg;
    }
    std::unique_ptr<TavexAuth> engine() { return engine(config()); }
    // The device identifier and the SSID set here appear in the login form as m1 and ssid.
    std::unique_ptr<TavexAuth> engine(const EngineConfig& cfg) {
        auto e = std::make_unique<TavexAuth>(cfg);
        e->setDeviceId(kDeviceId);
        e->setSsid("campus-wifi");
        return e;
    }

    // Failure details name the peer as host:port, so expected details are built with this helper.
    std::string at(unsigned port) const { return "127.0.0.1:" + std::to_string(port); }
    // Login requests the gateway received whole (a connection that never got that far is
    // recorded too, without a method).
    size_t loginRequestsSeen() const {
        size_t n = 0;
        // A connection recorded without a request has no method, so only POST records add 1 (the
        // bool converts to 0 or 1).
        for (const auto& r : sim->records(Service::GatewayTls)) n += r.method == "POST";
        return n;
    }

    std::unique_ptr<tavexsim::PortalSim> sim;
    std::string gateway;
};

TEST_F(EngineE2E, LoginThroughRedirectSendsOneCorrectRequestAndOneReport) {
    sim->updateScenario([](Scenario& s) {
        s.sntp = tavexsim::SntpMode::FixedTime;
        // A fixed SNTP answer makes the Time header and the digest inputs predictable.
        s.sntpUnixTime = 1379318709;
    });
    auto e = engine();
    // An empty gateway makes the engine probe for one; a result of 1 means the login succeeded.
    ASSERT_EQ(e->login("", "alice", "secret"), 1);
    EXPECT_TRUE(e->isOnline());
    EXPECT_EQ(e->getGateway(), gateway);

    auto logins = sim->records(Service::GatewayTls);
    ASSERT_EQ(logins.size(), 1u);
    const auto& r = logins[0];
    EXPECT_EQ(r.verdict, "ok");
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.name);
    // The header order is checked exactly, not only which headers are present.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Charset", "Date", "Time", "Uip",
                                               "Content-Length", "Host", "User-Agent"}));
    EXPECT_EQ(r.method + " " + r.target, "POST /");
    EXPECT_EQ(r.header("Time"), "1379318709");  // the gateway's clock, not ours
    EXPECT_EQ(r.header("Host"), gateway);
    // "YYYY-MM-DD hh:mm:ss"
    const std::string date = *r.header("Date");
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    ASSERT_EQ(date.size(), shape.size());
    // Each 'd' in the shape must match a digit, and every other character must match literally, so
    // "2013-09-16 08:05:09" passes.
    for (size_t i = 0; i < shape.size(); ++i) {
        EXPECT_EQ(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(date[i])) != 0
                                  : date[i] == shape[i],
                  true)
            << date;
    }
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.body, std::string("DDDDD=alice&upass=secret&m1=") + kDeviceId +
                          "&0MKKey=8704929174&ssid=campus-wifi&ver=1.0.4.201309161.I.M.A");
    const std::string uip = *r.header("Uip");
    // Uip is 52 characters: characters 12 to 43 are the MD5 hex of the body followed by the Date
    // header, and from 44 on comes shortDigest of the body, the SNTP seconds and a fixed suffix.
    // The first 12 characters are not checked.
    ASSERT_EQ(uip.size(), 52u);
    EXPECT_EQ(uip.substr(12, 32), TavexAuth::md5Hex(r.body + *r.header("Date")));
    EXPECT_EQ(uip.substr(44), TavexAuth::shortDigest(r.body + "1379318709qwxnpk318"));

    // The probe went to the probe host, then to the redirect target.
    EXPECT_EQ(sim->records(Service::Probe).size(), 1u);
    // The update report arrives after login has returned, so the test waits up to 10 s for it to
    // be recorded.
    ASSERT_TRUE(sim->waitForRecords(Service::Update, 1, 10s));
    auto report = sim->records(Service::Update).at(0);
    EXPECT_EQ(report.verdict, "ok");
    EXPECT_TRUE(report.chkOk) << report.target;
    EXPECT_TRUE(report.mOk) << report.target;
    for (const char* f : {"TIME", "TYPE", "KEY", "HASH", "VER", "RND", "CHK", "M"})
        EXPECT_TRUE(report.field(f).has_value()) << f;
    // KEY must be present but empty; M must be the MD5 hex of "m1=" and the device identifier.
    EXPECT_EQ(report.field("KEY"), "");
    EXPECT_EQ(report.field("M"), TavexAuth::md5Hex(std::string("m1=") + kDeviceId));
}

// A portal whose probe answer is page 0 with double-quoted values and this banner must still lead
// to a login at the same gateway.
TEST_F(EngineE2E, LoginThroughPage0InPlaceWithDoubleQuotes) {
    sim->updateScenario([](Scenario& s) {
        s.probe = tavexsim::ProbeMode::Page0InPlace;
        s.quotes = tavexsim::QuoteForm::DoubleQuote;
        s.banner = "TAVEX-IIS-2.00";
    });
    auto e = engine();
    EXPECT_EQ(e->login("", "alice", "secret"), 1);
    EXPECT_EQ(e->getGateway(), gateway);
}

// Given a stored gateway where the account is already online, login returns 1 after the status
// query alone.
TEST_F(EngineE2E, AlreadyOnlineAtTheStoredGatewaySendsNothing) {
    sim->setOnline("alice", 12, 2048);
    auto e = engine();
    EXPECT_EQ(e->login(gateway, "alice", "secret"), 1);
    EXPECT_FALSE(e->isOnline());  // no login exchange happened
    EXPECT_TRUE(sim->records(Service::GatewayTls).empty());
    EXPECT_TRUE(sim->records(Service::Probe).empty());
    // Half a second with no update report confirms that a login which was never sent is never
    // reported.
    EXPECT_FALSE(sim->waitForRecords(Service::Update, 1, 500ms));
}

// The demonstration account skips the probe; its login goes to demoGateway, which engineConfigFor
// pointed at this simulator.
TEST_F(EngineE2E, DemonstrationAccountGoesStraightToItsGateway) {
    sim->putAccount({"tst.user", config().demoPassword, LoginAnswer{}});
    auto e = engine();
    EXPECT_EQ(e->login("", "tst.user", config().demoPassword), 1);
    EXPECT_TRUE(sim->records(Service::Probe).empty());
    auto logins = sim->records(Service::GatewayTls);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].header("Host"), gateway);
}

// With SNTP silent, the Time header must fall between the clock readings taken before and after
// the login.
TEST_F(EngineE2E, TimeServiceSilentFallsBackToTheDeviceClock) {
    sim->updateScenario([](Scenario& s) { s.sntp = tavexsim::SntpMode::Silent; });
    auto e = engine();
    auto before = std::time(nullptr);
    ASSERT_EQ(e->login("", "alice", "secret"), 1);
    auto r = sim->records(Service::GatewayTls).at(0);
    long t = std::stol(*r.header("Time"));
    EXPECT_GE(t, before);
    EXPECT_LE(t, std::time(nullptr));
    EXPECT_EQ(r.verdict, "ok");
}

// The message, bound IP and bound MAC default to empty, which is also what most cases expect.
struct FailureCase {
    const char* name;
    std::function<void(Scenario&)> scenario;
    LoginAnswer answer;
    int code;
    std::string message = {};
    std::string ip = {};
    std::string mac = {};
};

// Each case pairs a simulator tweak or a portal answer with the code login must return. Probe and
// connection problems give -101 to -104, and result pages map their code and message to -105 and
// below.
TEST_F(EngineE2E, FailureCodes) {
    auto none = [](Scenario&) {};
    auto resultPage = [](std::string code, std::string text = {}) {
        return LoginAnswer::result(std::move(code), std::move(text));
    };
    // The test expects code 02 to report both the address and the MAC, but code 03 only the
    // address, although both answers carry both.
    LoginAnswer tiedUp = resultPage("02");
    tiedUp.xip = "10.9.8.7";
    tiedUp.mac = "AA:BB:CC:DD:EE:FF";
    LoginAnswer boundIp = resultPage("03");
    boundIp.xip = "10.9.8.7";
    boundIp.mac = "AA:BB:CC:DD:EE:FF";
    LoginAnswer boundMac = resultPage("11");
    boundMac.mac = "AA:BB:CC:DD:EE:FF";
    // A gb2312 portal text must come back from getMessage as the same UTF-8 text, under code -130.
    LoginAnswer chinese = resultPage("01", "账户欠费");
    chinese.charset = "gb2312";
    LoginAnswer listed = resultPage("01", "error1");
    // With a message list that maps code 01 and key error1 to a text, error1 gives -130 with that
    // text. Without the list, error1 under code 00 gives -106.
    listed.pmsga = R"([{"01":{"error1":"Account suspended"}}])";

    const std::vector<FailureCase> cases = {
        {"open network", [](Scenario& s) { s.probe = tavexsim::ProbeMode::OpenPage; }, {}, -104},
        {"silent probe host", [](Scenario& s) { s.probe = tavexsim::ProbeMode::Silent; }, {}, -101},
        {"https redirect",
         [](Scenario& s) { s.probe = tavexsim::ProbeMode::RedirectBadLocation; },
         {},
         -104},
        {"banner in other case", [](Scenario& s) { s.banner = "tavexserver1.0"; }, {}, -103},
        {"page 0 in place, wrong banner",
         [](Scenario& s) {
             s.probe = tavexsim::ProbeMode::Page0InPlace;
             s.banner = "TavexServer1.1";
         },
         {},
         -104},
        {"client address not ours", [](Scenario& s) { s.v46ip = "10.99.99.99"; }, {}, -102},
        {"no gateway on page 0",
         [](Scenario& s) {
             s.probe = tavexsim::ProbeMode::Page0InPlace;
             s.v4serip = "";
         },
         {},
         -103},
        {"gateway address with a header in it",
         [](Scenario& s) {
             s.probe = tavexsim::ProbeMode::Page0InPlace;
             s.v4serip = "127.0.0.1\r\nX-Evil: 1";
         },
         {},
         -103},
        {"redirect to a host with spaces",
         [](Scenario& s) { s.location = "http://a b/"; },
         {},
         -103},
        {"login answered by a stranger", [](Scenario& s) { s.loginBanner = "nginx"; }, {}, -103},
        {"silent TLS peer",
         [](Scenario& s) { s.tlsHostile = tavexsim::HostileMode::Silent; },
         {},
         -103},
        {"TLS reset mid-body",
         [](Scenario& s) { s.tlsHostile = tavexsim::HostileMode::ResetMidBody; },
         {},
         -103},
        {"TLS endless header",
         [](Scenario& s) { s.tlsHostile = tavexsim::HostileMode::EndlessHeader; },
         {},
         -103},
        {"TLS huge content length",
         [](Scenario& s) { s.tlsHostile = tavexsim::HostileMode::HugeContentLength; },
         {},
         -103},
        {"error0", none, resultPage("01", "error0"), -105},
        {"error1", none, resultPage("00", "error1"), -106},
        {"error2", none, resultPage("01", "error2"), -107},
        {"empty message", none, resultPage("01"), -108},
        {"tied up", none, tiedUp, -109, "", "10.9.8.7", "AA:BB:CC:DD:EE:FF"},
        {"bound ip", none, boundIp, -110, "", "10.9.8.7", ""},
        {"charge over", none, resultPage("04"), -111},
        {"break off", none, resultPage("05"), -112},
        {"buffer full", none, resultPage("06"), -113},
        {"cannot amend", none, resultPage("08"), -114},
        {"passwords differ", none, resultPage("09"), -115},
        {"password amended", none, resultPage("10"), -116},
        {"bound mac", none, boundMac, -117, "", "", "AA:BB:CC:DD:EE:FF"},
        {"portal text in gb2312", none, chinese, -130, "账户欠费"},
        {"portal message list", none, listed, -130, "Account suspended"},
        {"unknown code counts as success", none, resultPage("07"), 1},
    };
    // Each case starts from a fresh scenario, replaces the account's answer and ends every
    // session, so nothing carries over from the case before. Each login must also finish within 15
    // s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario fresh;
        fresh.trafficKiBPerMinute = 0;
        fresh.holdLimitMs = 8000;
        c.scenario(fresh);
        sim->setScenario(fresh);
        sim->putAccount({"alice", "secret", c.answer});
        sim->endAllSessions();
        auto e = engine();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(e->login("", "alice", "secret"), c.code);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
        EXPECT_EQ(e->getMessage(), c.message);
        EXPECT_EQ(e->getBoundIp(), c.ip);
        EXPECT_EQ(e->getBoundMac(), c.mac);
        // Only a result of 1 leaves the engine online, including the unknown code 07.
        EXPECT_EQ(e->isOnline(), c.code == 1);
    }
}

// A wrong password gets the same -108 as an empty result message.
TEST_F(EngineE2E, WrongPasswordIsRefused) {
    auto e = engine();
    EXPECT_EQ(e->login("", "alice", "not-it"), -108);
    EXPECT_FALSE(e->isOnline());
}

// Time is shown as whole minutes. Flow is KiB / 1024 cut to three decimals, not rounded: 1030
// gives 1.00586, shown as 1.005, and 1023 gives 0.99902, shown as 0.999.
TEST_F(EngineE2E, StatusFigures) {
    const struct {
        int64_t minutes;
        uint64_t kib;
        const char* time;
        const char* flow;
    } cases[] = {{0, 0, "0", "0.000"},
                 {125, 1536, "125", "1.500"},
                 {59, 1030, "59", "1.005"},
                 {600, 10485760, "600", "10240.000"},
                 {1, 1023, "1", "0.999"}};
    auto e = engine();
    e->setGateway(gateway);
    // Before any session exists the query returns 0 and no time text is filled in.
    EXPECT_EQ(e->queryStatus(), 0);  // not online yet
    EXPECT_EQ(e->getTimeText(), "");
    for (const auto& c : cases) {
        sim->setOnline("alice", c.minutes, c.kib);
        ASSERT_EQ(e->queryStatus(), 1) << c.minutes;
        EXPECT_EQ(e->getTimeText(), c.time);
        EXPECT_EQ(e->getFlowText(), c.flow);
    }
    sim->endAllSessions();
    EXPECT_EQ(e->queryStatus(), 0);
    // After a failed query the figures from the last good answer (1 minute) are kept.
    EXPECT_EQ(e->getTimeText(), "1");  // the last good figures stay
}

TEST_F(EngineE2E, LogoutEndsTheSessionAndToleratesA404) {
    auto e = engine();
    ASSERT_EQ(e->login("", "alice", "secret"), 1);
    ASSERT_EQ(e->queryStatus(), 1);
    EXPECT_EQ(e->logout(), 1);
    EXPECT_FALSE(e->isOnline());
    EXPECT_EQ(e->queryStatus(), 0);

    // A logout answered with 404 still counts as a logout (result 1).
    sim->updateScenario([](Scenario& s) { s.logout = tavexsim::LogoutMode::NotFound; });
    ASSERT_EQ(e->login("", "alice", "secret"), 1);
    EXPECT_EQ(e->logout(), 1);
    EXPECT_FALSE(e->isOnline());
    auto logouts = sim->records(Service::Gateway);
    ASSERT_FALSE(logouts.empty());
    EXPECT_EQ(logouts.back().target, "/F.htm");
    // The logout goes to the plain gateway service at /F.htm, with a Host header that has no port.
    EXPECT_EQ(logouts.back().header("Host"), "127.0.0.1");
}

TEST_F(EngineE2E, LogoutWithNothingListeningKeepsTheLogin) {
    auto e = engine();
    ASSERT_EQ(e->login("", "alice", "secret"), 1);
    // Stopping the simulator leaves nothing listening, so logout fails at connect and the login
    // state is kept.
    sim->stop();
    EXPECT_EQ(e->logout(), -101);
    EXPECT_EQ(e->lastFailureDetail(),
              "logout: connect to " + at(sim->ports().gateway) + ": Connection refused");
    EXPECT_TRUE(e->isOnline());
    EXPECT_EQ(e->queryStatus(), 0);
    EXPECT_EQ(e->lastStatusOutcome(), StatusOutcome::NoAnswer);
}

TEST_F(EngineE2E, HostileGatewaysEndStatusQueriesWithinTheBounds) {
    sim->setOnline("alice", 5, 100);
    // Each hostile mode must make the status query fail and return within the bound.
    for (auto mode : {tavexsim::HostileMode::Silent, tavexsim::HostileMode::HugeContentLength,
                      tavexsim::HostileMode::EndlessHeader, tavexsim::HostileMode::Trickle,
                      tavexsim::HostileMode::ResetMidBody}) {
        SCOPED_TRACE(static_cast<int>(mode));
        sim->updateScenario([mode](Scenario& s) {
            s.gatewayHostile = mode;
            s.trickleDelayMs = 40;
            s.holdLimitMs = 8000;
        });
        auto e = engine();
        e->setGateway(gateway);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(e->queryStatus(), 0);
        // A trickled logout answer short enough to arrive in time is a good answer.
        if (mode != tavexsim::HostileMode::Trickle) {
            EXPECT_EQ(e->logout(), -101);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    }
}

// However a peer paces its bytes, an operation ends by its own limit: the handshake record or
// the answer record of the login trickled below TLS, and a trickled status page, each slower
// than any single read's limit and far slower than the operation may take.
TEST_F(EngineE2E, TricklingPeersEndEachOperationByItsLimit) {
    using tavexsim::HostileMode;
    struct Case {
        const char* name;
        std::function<void(Scenario&)> scenario;
        bool login;  // else a status query
        const char* detail;
    };
    const Case cases[] = {
        {"TLS handshake record trickled",
         [](Scenario& s) { s.tlsHostile = HostileMode::TrickleHandshake; }, true,
         "login: TLS handshake with "},
        {"login answer records trickled",
         [](Scenario& s) { s.tlsHostile = HostileMode::TrickleRecords; }, true,
         "login: reading the answer from "},
        {"status page trickled", [](Scenario& s) { s.gatewayHostile = HostileMode::Trickle; },
         false, "status: reading the answer from "},
    };
    // A 60 s response limit rules out the per-answer limit, so only the 2500 ms login limit or the
    // 1500 ms status limit can end these operations.
    EngineConfig cfg = config();
    cfg.responseLimitMs = 60000;  // only the operation's limit may end these
    cfg.loginLimitMs = 2500;
    cfg.statusLimitMs = 1500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->updateScenario([&](Scenario& s) {
            c.scenario(s);
            // Bytes 900 ms apart never reach the 1000 ms limit of a single read, so only the
            // operation's limit can stop the trickle.
            s.trickleDelayMs = 900;  // each byte within one read's limit of 1000 ms
            s.holdLimitMs = 60000;
        });
        auto e = engine(cfg);
        auto t0 = std::chrono::steady_clock::now();
        if (c.login) {
            sim->endAllSessions();
            EXPECT_EQ(e->login("", "alice", "secret"), engine_result::kNoPortal);
        } else {
            sim->setOnline("alice", 5, 100);
            e->setGateway(gateway);
            EXPECT_EQ(e->queryStatus(), 0);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
        // rfind with position 0 tests whether the detail starts with the expected step text.
        EXPECT_EQ(e->lastFailureDetail().rfind(c.detail, 0), 0u) << e->lastFailureDetail();
        EXPECT_NE(e->lastFailureDetail().find("ran out of time"), std::string::npos)
            << e->lastFailureDetail();
        // The scenario is reset so the next case's tweak starts from the defaults.
        sim->setScenario(Scenario{});
    }
}

// Each failure names its step and the host:port it was talking to; the login path tells whether
// a login request went out.
TEST_F(EngineE2E, FailureDetailNamesTheStepAndThePeer) {
    // A case with exact false needs only the detail's start to match, followed by some reason
    // text. The login path must be Requested exactly when the gateway saw one POST.
    const auto ports = sim->ports();
    const unsigned refused = closedPort();
    auto sameConfig = [](EngineConfig&) {};
    auto sameScenario = [](Scenario&) {};
    struct DetailCase {
        const char* name;
        std::function<void(EngineConfig&)> config;
        std::function<void(Scenario&)> scenario;
        const char* password;
        int code;
        std::string detail;  // the whole detail, or its start when `exact` is false
        bool exact;
        LoginPath path;
    };
    const std::vector<DetailCase> cases = {
        {"probe port refused", [&](EngineConfig& c) { c.probePort = refused; }, sameScenario,
         "secret", engine_result::kNetworkError,
         "login: probe connect to " + at(refused) + ": Connection refused", true, LoginPath::None},
        {"gateway TLS port refused", [&](EngineConfig& c) { c.tlsPort = refused; }, sameScenario,
         "secret", engine_result::kNoPortal,
         "login: TLS connect to " + at(refused) + ": Connection refused", true, LoginPath::None},
        {"TLS peer silent", sameConfig,
         [](Scenario& s) { s.tlsHostile = tavexsim::HostileMode::Silent; }, "secret",
         engine_result::kNoPortal, "login: TLS handshake with " + at(ports.gatewayTls) + ": ",
         false, LoginPath::None},
        {"TLS reset mid-body", sameConfig,
         [](Scenario& s) { s.tlsHostile = tavexsim::HostileMode::ResetMidBody; }, "secret",
         engine_result::kNoPortal, "login: reading the answer from " + at(ports.gatewayTls) + ": ",
         false, LoginPath::Requested},
        {"login answered by a stranger", sameConfig, [](Scenario& s) { s.loginBanner = "nginx"; },
         "secret", engine_result::kNoPortal,
         "login: the answer from " + at(ports.gatewayTls) +
             " is not the gateway's (status 200, server \"nginx\")",
         true, LoginPath::Requested},
        {"refusal code", sameConfig, sameScenario, "not-it",
         engine_result::kInvalidAccountOrPassword,
         "login: gateway refused the login: code -108 (invalid account or password)", true,
         LoginPath::Requested},
        {"open network", sameConfig, [](Scenario& s) { s.probe = tavexsim::ProbeMode::OpenPage; },
         "secret", engine_result::kAlreadyOpen,
         "login: the probe was answered by the site itself: the network is already open", true,
         LoginPath::None},
        {"client address not ours", sameConfig, [](Scenario& s) { s.v46ip = "10.99.99.99"; },
         "secret", engine_result::kUsingNat,
         "login: the portal sees this device as 10.99.99.99, an address none of its interfaces "
         "has",
         true, LoginPath::None},
        {"redirect to a host with a header in it", sameConfig,
         [](Scenario& s) {
             // The literal is split because "\x01b" would read as the single escape \x1b. In the
             // detail the control byte shows as '?'.
             s.location =
                 "http://a\x01"
                 "b/";
         },
         "secret", engine_result::kNoPortal,
         "login: the probe was redirected to an unusable address (\"a?b\")", true, LoginPath::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario fresh;
        fresh.trafficKiBPerMinute = 0;
        fresh.holdLimitMs = 8000;
        c.scenario(fresh);
        sim->setScenario(fresh);
        sim->endAllSessions();
        // Records are cleared so loginRequestsSeen counts only this case's requests.
        sim->clearRecords();
        EngineConfig cfg = config();
        c.config(cfg);
        auto e = engine(cfg);
        EXPECT_EQ(e->login("", "alice", c.password), c.code);
        const std::string detail = e->lastFailureDetail();
        if (c.exact) {
            EXPECT_EQ(detail, c.detail);
        } else {
            EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail) << detail;
            EXPECT_GT(detail.size(), c.detail.size()) << "no reason after the peer";
        }
        EXPECT_TRUE(isOneAsciiLine(detail)) << detail;
        EXPECT_EQ(e->lastLoginPath(), c.path);
        EXPECT_EQ(loginRequestsSeen(), c.path == LoginPath::None ? 0u : 1u);
    }
}

// The login path tells a login that stopped at a status query showing the account online from one
// that sent a request.
TEST_F(EngineE2E, LoginPathTellsAnAnsweringStatusPageFromASentRequest) {
    auto e = engine();
    EXPECT_EQ(e->lastLoginPath(), LoginPath::None);

    sim->setOnline("alice", 3, 10);
    ASSERT_EQ(e->login(gateway, "alice", "secret"), 1);
    EXPECT_EQ(e->lastLoginPath(), LoginPath::AlreadyOnline);
    EXPECT_EQ(e->lastStatusOutcome(), StatusOutcome::Online);
    EXPECT_EQ(e->lastFailureDetail(), "");
    EXPECT_TRUE(sim->records(Service::GatewayTls).empty());

    // Not online at the stored gateway any more: the status query finds page 0, the login goes out,
    // and what the status query found is not left behind as the login's failure.
    sim->endAllSessions();
    ASSERT_EQ(e->login(gateway, "alice", "secret"), 1);
    EXPECT_EQ(e->lastLoginPath(), LoginPath::Requested);
    EXPECT_EQ(e->lastStatusOutcome(), StatusOutcome::NotLoggedIn);
    EXPECT_EQ(e->lastFailureDetail(), "");
    EXPECT_EQ(sim->records(Service::GatewayTls).size(), 1u);

    // A later failure before any request resets the path.
    sim->updateScenario([](Scenario& s) { s.probe = tavexsim::ProbeMode::OpenPage; });
    EXPECT_EQ(e->login("", "alice", "secret"), engine_result::kAlreadyOpen);
    EXPECT_EQ(e->lastLoginPath(), LoginPath::None);
}

// The cases share one engine and run in order. The banner change in "another server's page"
// carries over, so the silent-gateway case sets the banner back.
TEST_F(EngineE2E, StatusOutcomeTellsNotLoggedInFromNoAnswer) {
    const unsigned refused = closedPort();
    struct OutcomeCase {
        const char* name;
        std::function<void()> arrange;
        std::string gateway;
        int result;
        StatusOutcome outcome;
        std::string detail;
    };
    const std::vector<OutcomeCase> cases = {
        {"online", [&] { sim->setOnline("alice", 5, 100); }, gateway, 1, StatusOutcome::Online, ""},
        {"gateway shows page 0", [&] { sim->endAllSessions(); }, gateway, 0,
         StatusOutcome::NotLoggedIn,
         "status: the gateway at " + gateway +
             " shows no login from this device (status 200, server \"TavexServer1.0\")"},
        {"another server's page",
         [&] { sim->updateScenario([](Scenario& s) { s.banner = "TavexServer1.1"; }); }, gateway, 0,
         StatusOutcome::NoAnswer,
         "status: the answer from " + gateway +
             " is not the gateway's (status 200, server \"TavexServer1.1\")"},
        {"silent gateway",
         [&] {
             sim->updateScenario([](Scenario& s) {
                 s.banner = "TavexServer1.0";
                 s.gatewayHostile = tavexsim::HostileMode::Silent;
                 s.holdLimitMs = 8000;
             });
         },
         gateway, 0, StatusOutcome::NoAnswer,
         "status: reading the answer from " + gateway + ": no answer within 3000 ms"},
        {"nothing listening", [] {}, at(refused), 0, StatusOutcome::NoAnswer,
         "status: connect to " + at(refused) + ": Connection refused"},
        {"malformed gateway address", [] {}, "127.0.0.1:80\r\nX: 1", 0, StatusOutcome::NoAnswer,
         "status: the gateway address \"127.0.0.1:80??X: 1\" is not host[:port]"},
    };
    // The silent case's "3000 ms" comes from responseLimitMs in config(), and the malformed
    // address shows CR and LF as '?'.
    auto e = engine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        e->setGateway(c.gateway);
        EXPECT_EQ(e->queryStatus(), c.result);
        EXPECT_EQ(e->lastStatusOutcome(), c.outcome);
        EXPECT_EQ(e->lastFailureDetail(), c.detail);
    }
}

// The form is built in a 256-byte area: one that would be cut is refused before anything goes
// out, and one of exactly 255 bytes is sent whole.
TEST_F(EngineE2E, LoginFormOverTheLimitIsRefusedUnsent) {
    // The base is the form length with an empty password, so padding the password to 255 - base
    // bytes makes a form of exactly 255 bytes. One more byte makes 256.
    auto e = engine();
    const size_t base = TavexAuth::loginFormLength("alice", "", e->getDeviceIds(), "campus-wifi");
    ASSERT_LT(base, 255u);
    const std::string fits(255 - base, 'p');
    const std::string over = fits + "q";

    sim->putAccount({"alice", over, LoginAnswer{}});
    // The oversized form is refused before any status query, probe or connection, so the simulator
    // records nothing at all.
    EXPECT_EQ(e->login(gateway, "alice", over), engine_result::kNoPortal);
    EXPECT_EQ(e->lastFailureDetail(),
              "login: the login form would be 256 bytes, over the limit of 255");
    EXPECT_EQ(e->lastLoginPath(), LoginPath::None);
    EXPECT_FALSE(e->isOnline());
    EXPECT_TRUE(sim->records().empty()) << "something was sent";

    sim->putAccount({"alice", fits, LoginAnswer{}});
    ASSERT_EQ(e->login("", "alice", fits), 1);
    auto logins = sim->records(Service::GatewayTls);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].body.size(), 255u);
    EXPECT_EQ(logins[0].field("upass"), fits);
    EXPECT_EQ(logins[0].verdict, "ok");
}

TEST_F(EngineE2E, CertificateFingerprintAndTheCallersCheck) {
    // A fixed certificate whose fingerprint was taken with
    // `openssl x509 -outform DER | sha256sum`, independently of this code.
    std::string error;
    ASSERT_TRUE(sim->setIdentity(testutil::readFile(TAVEX_FIXTURES "/tls/test-cert.pem"),
                                 testutil::readFile(TAVEX_FIXTURES "/tls/test-key.pem"), error))
        << error;
    const std::string known =
        testutil::readFile(TAVEX_FIXTURES "/tls/test-cert.sha256").substr(0, 64);
    ASSERT_EQ(known.size(), 64u);

    auto e = engine();
    EXPECT_EQ(e->lastPeerCertificateSha256(), "");
    std::vector<std::pair<std::string, std::string>> asked;
    // The check records each endpoint and fingerprint it is shown, and accepts them by returning
    // true.
    e->setCertificateCheck([&](const std::string& gw, const std::string& sha256) {
        asked.emplace_back(gw, sha256);
        return true;
    });
    ASSERT_EQ(e->login("", "alice", "secret"), 1);
    EXPECT_EQ(e->lastPeerCertificateSha256(), known);
    // The certificate is the TLS endpoint's: the gateway's host and the login port, not the
    // plain port the gateway address names.
    const std::string tlsEndpoint = at(sim->ports().gatewayTls);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(tlsEndpoint, known));
    EXPECT_EQ(e->lastCertificateEndpoint(), tlsEndpoint);

    // A refused certificate ends the login after the handshake: the gateway gets no request.
    sim->endAllSessions();
    // Returning false refuses the certificate after the handshake, so a second TLS connection is
    // recorded with no request bytes.
    e->setCertificateCheck([](const std::string&, const std::string&) { return false; });
    EXPECT_EQ(e->login(gateway, "alice", "secret"), engine_result::kCertificateRefused);
    EXPECT_EQ(e->lastPeerCertificateSha256(), known);
    EXPECT_NE(e->lastFailureDetail().find("not accepted; nothing was sent"), std::string::npos)
        << e->lastFailureDetail();
    EXPECT_NE(e->lastFailureDetail().find(known), std::string::npos);
    // The simulator records the refused connection asynchronously, so the test waits for it first.
    ASSERT_TRUE(sim->waitForRecords(Service::GatewayTls, 2, 5s));
    EXPECT_EQ(loginRequestsSeen(), 1u);
    EXPECT_EQ(sim->records(Service::GatewayTls).back().raw, "");
    EXPECT_FALSE(sim->session("alice").has_value());

    // A renewed certificate has another fingerprint; an empty check accepts it.
    ASSERT_TRUE(sim->renewIdentity(error)) << error;
    // An empty check accepts any certificate.
    e->setCertificateCheck({});
    ASSERT_EQ(e->login(gateway, "alice", "secret"), 1);
    const std::string renewed = e->lastPeerCertificateSha256();
    EXPECT_EQ(renewed.size(), 64u);
    // A fingerprint is 64 lower-case hex characters.
    EXPECT_EQ(renewed.find_first_not_of("0123456789abcdef"), std::string::npos) << renewed;
    EXPECT_NE(renewed, known);
    // Already online: no TLS connection, so no fingerprint.
    ASSERT_EQ(e->login(gateway, "alice", "secret"), 1);
    EXPECT_EQ(e->lastLoginPath(), LoginPath::AlreadyOnline);
    // An already-online login makes no TLS connection, so the stored fingerprint is cleared to
    // empty.
    EXPECT_EQ(e->lastPeerCertificateSha256(), "");
}

TEST_F(EngineE2E, DiagnosticsOnlyForTheRealEngine) {
    // The factory returns an interface pointer. engineDiagnostics and engineCertificateCheck give
    // access to its diagnostic and certificate-check sides, and both return null for a null
    // pointer.
    ITavexAuth* made = createTavexAuth(config());
    IEngineDiagnostics* d = engineDiagnostics(made);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->lastFailureDetail(), "");
    EXPECT_EQ(d->lastLoginPath(), LoginPath::None);
    EXPECT_EQ(made->login("", "alice", "not-it"), engine_result::kInvalidAccountOrPassword);
    EXPECT_EQ(d->lastLoginPath(), LoginPath::Requested);
    EXPECT_NE(d->lastFailureDetail(), "");
    EXPECT_NE(engineCertificateCheck(made), nullptr);
    destroyTavexAuth(made);
    EXPECT_EQ(engineDiagnostics(nullptr), nullptr);
    EXPECT_EQ(engineCertificateCheck(nullptr), nullptr);
}

}  // namespace
