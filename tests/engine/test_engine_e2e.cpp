// The engine against the portal simulator: real sockets, real TLS, real SNTP, on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "PortalSim.h"
#include "TavexAuth.h"

using namespace std::chrono_literals;
using tavexsim::LoginAnswer;
using tavexsim::Scenario;
using tavexsim::Service;

namespace {

constexpr char kDeviceId[] = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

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
    void TearDown() override { EXPECT_TRUE(TavexAuth::waitForUpdateReports(10000)); }

    EngineConfig config() const {
        auto p = sim->ports();
        EngineConfig cfg;
        cfg.probeHost = "127.0.0.1";
        cfg.probePort = p.probe;
        cfg.tlsPort = p.gatewayTls;
        cfg.timePort = p.sntp;
        cfg.updateHost = "127.0.0.1";
        cfg.updatePort = p.update;
        cfg.responseLimitMs = 3000;
        cfg.demoGateway = gateway;  // keeps the demonstration login on this machine
        return cfg;
    }
    std::unique_ptr<TavexAuth> engine() {
        auto e = std::make_unique<TavexAuth>(config());
        e->setDeviceId(kDeviceId);
        e->setSsid("campus-wifi");
        return e;
    }

    std::unique_ptr<tavexsim::PortalSim> sim;
    std::string gateway;
};

TEST_F(EngineE2E, LoginThroughRedirectSendsOneCorrectRequestAndOneReport) {
    sim->updateScenario([](Scenario& s) {
        s.sntp = tavexsim::SntpMode::FixedTime;
        s.sntpUnixTime = 1379318709;
    });
    auto e = engine();
    ASSERT_EQ(e->login("", "alice", "secret"), 1);
    EXPECT_TRUE(e->isOnline());
    EXPECT_EQ(e->getGateway(), gateway);

    auto logins = sim->records(Service::GatewayTls);
    ASSERT_EQ(logins.size(), 1u);
    const auto& r = logins[0];
    EXPECT_EQ(r.verdict, "ok");
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Charset", "Date", "Time", "Uip",
                                               "Content-Length", "Host", "User-Agent"}));
    EXPECT_EQ(r.method + " " + r.target, "POST /");
    EXPECT_EQ(r.header("Time"), "1379318709");  // the gateway's clock, not ours
    EXPECT_EQ(r.header("Host"), gateway);
    // "YYYY-MM-DD hh:mm:ss"
    const std::string date = *r.header("Date");
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    ASSERT_EQ(date.size(), shape.size());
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
    ASSERT_EQ(uip.size(), 52u);
    EXPECT_EQ(uip.substr(12, 32), TavexAuth::md5Hex(r.body + *r.header("Date")));
    EXPECT_EQ(uip.substr(44), TavexAuth::shortDigest(r.body + "1379318709qwxnpk318"));

    // The probe went to the probe host, then to the redirect target.
    EXPECT_EQ(sim->records(Service::Probe).size(), 1u);
    ASSERT_TRUE(sim->waitForRecords(Service::Update, 1, 10s));
    auto report = sim->records(Service::Update).at(0);
    EXPECT_EQ(report.verdict, "ok");
    EXPECT_TRUE(report.chkOk) << report.target;
    EXPECT_TRUE(report.mOk) << report.target;
    for (const char* f : {"TIME", "TYPE", "KEY", "HASH", "VER", "RND", "CHK", "M"})
        EXPECT_TRUE(report.field(f).has_value()) << f;
    EXPECT_EQ(report.field("KEY"), "");
    EXPECT_EQ(report.field("M"), TavexAuth::md5Hex(std::string("m1=") + kDeviceId));
}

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

TEST_F(EngineE2E, AlreadyOnlineAtTheStoredGatewaySendsNothing) {
    sim->setOnline("alice", 12, 2048);
    auto e = engine();
    EXPECT_EQ(e->login(gateway, "alice", "secret"), 1);
    EXPECT_FALSE(e->isOnline());  // no login exchange happened
    EXPECT_TRUE(sim->records(Service::GatewayTls).empty());
    EXPECT_TRUE(sim->records(Service::Probe).empty());
    EXPECT_FALSE(sim->waitForRecords(Service::Update, 1, 500ms));
}

TEST_F(EngineE2E, DemonstrationAccountGoesStraightToItsGateway) {
    sim->putAccount({"tst.user", config().demoPassword, LoginAnswer{}});
    auto e = engine();
    EXPECT_EQ(e->login("", "tst.user", config().demoPassword), 1);
    EXPECT_TRUE(sim->records(Service::Probe).empty());
    auto logins = sim->records(Service::GatewayTls);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].header("Host"), gateway);
}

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

struct FailureCase {
    const char* name;
    std::function<void(Scenario&)> scenario;
    LoginAnswer answer;
    int code;
    std::string message = {};
    std::string ip = {};
    std::string mac = {};
};

TEST_F(EngineE2E, FailureCodes) {
    auto none = [](Scenario&) {};
    auto resultPage = [](std::string code, std::string text = {}) {
        return LoginAnswer::result(std::move(code), std::move(text));
    };
    LoginAnswer tiedUp = resultPage("02");
    tiedUp.xip = "10.9.8.7";
    tiedUp.mac = "AA:BB:CC:DD:EE:FF";
    LoginAnswer boundIp = resultPage("03");
    boundIp.xip = "10.9.8.7";
    boundIp.mac = "AA:BB:CC:DD:EE:FF";
    LoginAnswer boundMac = resultPage("11");
    boundMac.mac = "AA:BB:CC:DD:EE:FF";
    LoginAnswer chinese = resultPage("01", "账户欠费");
    chinese.charset = "gb2312";
    LoginAnswer listed = resultPage("01", "error1");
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
        EXPECT_EQ(e->isOnline(), c.code == 1);
    }
}

TEST_F(EngineE2E, WrongPasswordIsRefused) {
    auto e = engine();
    EXPECT_EQ(e->login("", "alice", "not-it"), -108);
    EXPECT_FALSE(e->isOnline());
}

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
    EXPECT_EQ(e->getTimeText(), "1");  // the last good figures stay
}

TEST_F(EngineE2E, LogoutEndsTheSessionAndToleratesA404) {
    auto e = engine();
    ASSERT_EQ(e->login("", "alice", "secret"), 1);
    ASSERT_EQ(e->queryStatus(), 1);
    EXPECT_EQ(e->logout(), 1);
    EXPECT_FALSE(e->isOnline());
    EXPECT_EQ(e->queryStatus(), 0);

    sim->updateScenario([](Scenario& s) { s.logout = tavexsim::LogoutMode::NotFound; });
    ASSERT_EQ(e->login("", "alice", "secret"), 1);
    EXPECT_EQ(e->logout(), 1);
    EXPECT_FALSE(e->isOnline());
    auto logouts = sim->records(Service::Gateway);
    ASSERT_FALSE(logouts.empty());
    EXPECT_EQ(logouts.back().target, "/F.htm");
    EXPECT_EQ(logouts.back().header("Host"), "127.0.0.1");
}

TEST_F(EngineE2E, LogoutWithNothingListeningKeepsTheLogin) {
    auto e = engine();
    ASSERT_EQ(e->login("", "alice", "secret"), 1);
    sim->stop();
    EXPECT_EQ(e->logout(), -101);
    EXPECT_TRUE(e->isOnline());
    EXPECT_EQ(e->queryStatus(), 0);
}

TEST_F(EngineE2E, HostileGatewaysEndStatusQueriesWithinTheBounds) {
    sim->setOnline("alice", 5, 100);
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

}  // namespace
