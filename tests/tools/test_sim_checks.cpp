// Known answers for the simulator's own checks: the login signature, the login form, the update
// report's CHK and M. The answers were computed independently (tests/fixtures/sim/).
#include <gtest/gtest.h>
#include <json/json.h>

#include "SimChecks.h"
#include "SimTestClient.h"

using tavexsim::SimChecks;

namespace {

Json::Value fixture(const std::string& name) {
    return testutil::loadFixture(TAVEX_SIM_FIXTURES, name);
}

}  // namespace

// Checks the login signature piece by piece: the first part is the MD5 hex of body followed by
// date, the second is the short digest of body, time and a fixed suffix, and the whole uip is
// compared as one string. A wrong way of joining the parts therefore fails apart from wrong parts.
TEST(SimChecks, LoginSignatureMatchesKnownAnswers) {
    Json::Value cases = fixture("login-signature.json")["cases"];
    // Requiring at least four cases makes an empty or truncated fixture fail instead of passing
    // with no checks run.
    ASSERT_GE(cases.size(), 4u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c["account"].asString());
        std::string body = c["body"].asString(), date = c["date"].asString();
        std::string time = c["time"].asString();
        EXPECT_EQ(SimChecks::md5Hex(body + date), c["first_part"].asString());
        EXPECT_EQ(SimChecks::shortDigest(body + time + "qwxnpk318"), c["second_part"].asString());
        EXPECT_EQ(SimChecks::loginUip(body, date, time), c["uip"].asString());
        // The fixture's own date and time strings must pass the strict format checks, so a fixture
        // edited into a looser form is caught here.
        EXPECT_TRUE(SimChecks::isDateText(date));
        EXPECT_TRUE(SimChecks::isTimeText(time));
    }
}

// Compares updateChk with the recorded CHK for each report path, using the built-in report key and
// client version and an empty fifth argument. It also checks M as the MD5 hex of the device-id
// string.
TEST(SimChecks, UpdateReportCheckValuesMatchKnownAnswers) {
    const Json::Value cases = fixture("update-report.json")["cases"];
    ASSERT_GE(cases.size(), 5u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c["path"].asString());
        auto chk =
            SimChecks::updateChk(c["type"].asString(), c["time"].asString(), SimChecks::kReportKey,
                                 SimChecks::kClientVersion, "", c["rnd"].asString());
        // ASSERT ends this case before the empty optional would be dereferenced.
        ASSERT_TRUE(chk.has_value());
        EXPECT_EQ(*chk, c["chk"].asString());
        EXPECT_EQ(SimChecks::md5Hex(c["deviceIds"].asString()), c["m"].asString());
    }
    // With an empty key and version, updateChk must refuse with no value rather than return some
    // check value.
    EXPECT_FALSE(SimChecks::updateChk("0001", "20260105090703", "", "", "", "000042").has_value());
}

// Texts that tell the two formats apart. A date is exactly "YYYY-MM-DD HH:MM:SS" with two-digit
// fields, a real month and an hour below 24, and no "T" or trailing space. A time is a decimal
// integer within the signed 32-bit range, so -2147483648 passes and -2147483649 does not, with no
// leading zero, "+" or "-0". No text in the table passes both.
TEST(SimChecks, DateAndTimeTextsAreStrict) {
    struct Case {
        const char* text;
        bool date, time;
    } cases[] = {
        {"2013-09-16 08:05:09", true, false},
        {"2013-9-16 08:05:09", false, false},
        {"2013-13-16 08:05:09", false, false},
        {"2013-09-16T08:05:09", false, false},
        {"2013-09-16 24:00:00", false, false},
        {"2013-09-16 08:05:09 ", false, false},
        {"0", false, true},
        {"1379318709", false, true},
        {"-2147483648", false, true},
        {"2147483647", false, true},
        {"2147483648", false, false},
        {"-2147483649", false, false},
        {"01379318709", false, false},
        {"-0", false, false},
        {"+5", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // Streaming the text names the failing row, since this loop has no SCOPED_TRACE.
        EXPECT_EQ(SimChecks::isDateText(c.text), c.date) << c.text;
        EXPECT_EQ(SimChecks::isTimeText(c.text), c.time) << c.text;
    }
}

// Values go into the form unescaped; the fixed fields must still come apart right.
TEST(SimChecks, LoginFormSplitsAroundUnescapedValues) {
    // Each case gives a raw body, an optional password known beforehand, the expected result, the
    // values expected in form slots 0, 1, 2 and 4, and the exact message parseForm must leave in
    // why, which is empty on success.
    struct Case {
        std::string body;
        std::optional<std::string> knownPassword;
        bool ok;
        std::string account, password, deviceIds, ssid, why;
    } cases[] = {
        {"DDDDD=alice&upass=secret&m1=3F25&0MKKey=8704929174&ssid=campus-wifi"
         "&ver=1.0.4.201309161.I.M.A",
         std::nullopt, true, "alice", "secret", "m1=3F25", "campus-wifi", ""},
        // A password holding "&", with and without knowing it beforehand.
        {"DDDDD=tst.user&upass=p@ss w0rd&x&m1=&0MKKey=8704929174&ssid=&ver=1.0.4.201309161.I.M.A",
         std::nullopt, true, "tst.user", "p@ss w0rd&x", "m1=", "", ""},
        {"DDDDD=u&upass=a&m1=b&m1=ID&0MKKey=8704929174&ssid=s&ver=1.0.4.201309161.I.M.A",
         std::string("a&m1=b"), true, "u", "a&m1=b", "m1=ID", "s", ""},
        // The hardware-address list brings its own leading "&"; no identifiers at all leaves "&&".
        {"DDDDD=u&upass=pw&&m1=00:11:22:33:44:55&m2=66:77:88:99:AA:BB&0MKKey=8704929174&ssid=s"
         "&ver=1.0.4.201309161.I.M.A",
         std::nullopt, true, "u", "pw", "&m1=00:11:22:33:44:55&m2=66:77:88:99:AA:BB", "s", ""},
        {"DDDDD=u&upass=pw&&0MKKey=8704929174&ssid=s&ver=1.0.4.201309161.I.M.A", std::nullopt, true,
         "u", "pw", "", "s", ""},
        // A form cut at 255 bytes has lost its fixed fields.
        {"DDDDD=bob&upass=xxxxxxxx", std::nullopt, false, "", "", "", "", "no 0MKKey field"},
        {"DDDDD=u&upass=pw&m1=A&0MKKey=1234567890&ssid=s&ver=1.0.4.201309161.I.M.A", std::nullopt,
         false, "u", "pw", "m1=A", "s", "0MKKey is \"1234567890\", not 8704929174"},
        {"DDDDD=u&upass=pw&m1=A&0MKKey=8704929174&ssid=s&ver=1.0.3", std::nullopt, false, "u", "pw",
         "m1=A", "s", "ver is \"1.0.3\", not 1.0.4.201309161.I.M.A"},
        {"upass=pw&DDDDD=u", std::nullopt, false, "", "", "", "",
         "the form does not start with DDDDD="},
    };
    // In the third case the body holds "m1=" twice, and only the known password "a&m1=b" settles
    // that the second one begins the device ids.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<std::pair<std::string, std::string>> form;
        std::string why;
        EXPECT_EQ(SimChecks::parseForm(c.body, c.knownPassword, form, why), c.ok);
        EXPECT_EQ(why, c.why);
        // Cases with an empty account check no fields. Failing cases that name an account, such as
        // a wrong 0MKKey or ver, still expect all six fields, so parseForm fills form before it
        // rejects those values.
        if (!c.account.empty()) {
            // Slots 3 and 5 are counted but their values are not compared.
            ASSERT_EQ(form.size(), 6u);
            EXPECT_EQ(form[0].second, c.account);
            EXPECT_EQ(form[1].second, c.password);
            EXPECT_EQ(form[2].second, c.deviceIds);
            EXPECT_EQ(form[4].second, c.ssid);
        }
    }
}
