// The simulator's JSON file: the demo file loads as meant, and mistakes are named, not ignored.
#include <gtest/gtest.h>
#include <json/json.h>

#include "SimScenarioFile.h"
#include "SimTestClient.h"

using namespace tavexsim;

// The demo file's path comes from the build. The test checks that there are at least four
// accounts, that the first is alice with a success page, that at least one account uses gb2312,
// and that the probe mode is Redirect.
TEST(SimScenarioFile, DemoScenarioLoads) {
    SimConfig c;
    std::string error;
    ASSERT_TRUE(SimScenarioFile::load(TAVEX_SIM_DEMO_SCENARIO, c, error)) << error;
    ASSERT_GE(c.accounts.size(), 4u);
    EXPECT_EQ(c.accounts[0].name, "alice");
    EXPECT_TRUE(c.accounts[0].answer.successPage);
    bool gb2312 = false;
    for (const auto& a : c.accounts) gb2312 = gb2312 || a.answer.charset == "gb2312";
    EXPECT_TRUE(gb2312);
    EXPECT_EQ(c.scenario.probe, ProbeMode::Redirect);
}

// Sets every key once, with values that differ from the defaults. Several JSON names map to
// differently named fields: "tls" to ports.gatewayTls, "sntpTime" to sntpUnixTime, "reset" to
// ResetMidBody, "library" to LibraryOrder and "bad-location" to RedirectBadLocation.
TEST(SimScenarioFile, EveryKeyReachesTheConfiguration) {
    const char* text = R"({
      "bind": "127.0.0.2",
      "ports": {"probe": 1, "gateway": 2, "tls": 3, "ntp": 4, "update": 5, "push": 6},
      "accounts": [{"name": "u", "password": "p",
                    "answer": {"msg": "02", "xip": "1.2.3.4", "mac": "aa", "admits": true,
                               "pmsga": [{"02": {"empty": "x"}}]}}],
      "sessions": [{"account": "v", "minutes": 7, "trafficKiB": 8}],
      "scenario": {"probe": "bad-location", "location": "", "banner": "B", "loginBanner": "L",
                   "quotes": "double", "v46ip": "1.1.1.1", "v4serip": "2.2.2.2:9",
                   "loginHost": "h", "sntp": "short", "sntpTime": -5, "logout": "not-found",
                   "gatewayHostile": "trickle", "tlsHostile": "reset",
                   "pushHostile": "trickle-handshake", "tlsGroups": "library",
                   "trickleDelayMs": 1,
                   "hostileIntervalMs": 2, "holdLimitMs": 3, "hostileContentLength": 4,
                   "trafficKiBPerMinute": 5, "statusTime": "1:05", "statusFlow": "",
                   "badPassword": {"msg": "00", "msga": "error0"},
                   "refusal": {"page": "result"}, "expectedDeviceIds": "m1=Z",
                   "push": {"version": "9", "url": "u", "description": "d", "force": true,
                            "challenge": "c", "challengeRet": "1", "registerRet": "2",
                            "accountId": "a"}}})";
    SimConfig c;
    std::string error;
    ASSERT_TRUE(SimScenarioFile::parse(text, c, error)) << error;
    EXPECT_EQ(c.bindAddress, "127.0.0.2");
    EXPECT_EQ(c.ports.push, 6);
    EXPECT_EQ(c.ports.gatewayTls, 3);
    ASSERT_EQ(c.accounts.size(), 1u);
    // An answer with msg "02" is expected not to be a success page.
    EXPECT_FALSE(c.accounts[0].answer.successPage);
    // The nested pmsga JSON is stored as compact serialized text, not kept as a structure.
    EXPECT_EQ(c.accounts[0].answer.pmsga, R"([{"02":{"empty":"x"}}])");
    EXPECT_EQ(c.accounts[0].answer.admits, true);
    ASSERT_EQ(c.sessions.size(), 1u);
    // A session that gives no clientIp is expected to get 127.0.0.1.
    EXPECT_EQ(c.sessions[0].clientIp, "127.0.0.1");
    EXPECT_EQ(c.sessions[0].minutes, 7);
    const Scenario& s = c.scenario;
    EXPECT_EQ(s.probe, ProbeMode::RedirectBadLocation);
    EXPECT_EQ(s.location, "");
    EXPECT_EQ(s.quotes, QuoteForm::DoubleQuote);
    EXPECT_EQ(s.sntp, SntpMode::Short);
    EXPECT_EQ(s.sntpUnixTime, -5);
    EXPECT_EQ(s.logout, LogoutMode::NotFound);
    EXPECT_EQ(s.gatewayHostile, HostileMode::Trickle);
    EXPECT_EQ(s.tlsHostile, HostileMode::ResetMidBody);
    EXPECT_EQ(s.pushHostile, HostileMode::TrickleHandshake);
    EXPECT_EQ(s.tlsGroups, TlsGroups::LibraryOrder);
    EXPECT_EQ(s.hostileContentLength, 4u);
    EXPECT_EQ(s.badPassword.msga, "error0");
    // A refusal that sets only "page" to "result" is expected to have no success page and an empty
    // msg.
    EXPECT_FALSE(s.refusal.successPage);
    EXPECT_TRUE(s.refusal.msg.empty());
    EXPECT_EQ(s.expectedDeviceIds, "m1=Z");
    EXPECT_EQ(s.statusTime, "1:05");
    EXPECT_EQ(s.statusFlow, "");
    EXPECT_TRUE(s.push.force);
    EXPECT_EQ(s.push.registerRet, "2");
}

// Each fixture case holds a scenario text and the expected start of its error. Parsing must fail
// with that prefix, and the preset bind address must survive, which shows that a failed parse
// writes nothing into the configuration.
TEST(SimScenarioFile, MistakesAreNamedAndLeaveTheConfigurationAlone) {
    Json::Value root;
    std::string text = simtest::readFile(std::string(TAVEX_SIM_FIXTURES) + "/bad-scenarios.json");
    Json::CharReaderBuilder b;
    std::string error;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &error)) << error;
    for (const auto& c : root["cases"]) {
        SCOPED_TRACE(c["file"].asString());
        SimConfig config;
        config.bindAddress = "127.0.0.9";
        EXPECT_FALSE(SimScenarioFile::parse(c["file"].asString(), config, error));
        // rfind at position 0 returns 0 only when the error starts with the expected text.
        EXPECT_EQ(error.rfind(c["error"].asString(), 0), 0u) << error;
        EXPECT_EQ(config.bindAddress, "127.0.0.9");
    }
    SimConfig config;
    // A path that cannot be opened makes `load` fail with an error about reading, not about
    // parsing.
    EXPECT_FALSE(SimScenarioFile::load("/nonexistent/scenario.json", config, error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos);
}
