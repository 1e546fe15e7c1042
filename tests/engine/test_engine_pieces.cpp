// Known answers for the engine's computations (signature, update report, time, flow) and the
// result page, checked without a network.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "NetTime.h"
#include "TavexAuth.h"
#include "udpSocket.h"

using namespace testutil;

namespace {

Json::Value loadFixture(const std::string& name) {
    return testutil::loadFixture(TAVEX_FIXTURES, name);
}

TEST(LoginSignature, KnownAnswers) {
    Json::Value v = loadFixture("login-signature.json");
    ASSERT_TRUE(v["cases"].isArray());
    for (const auto& c : v["cases"]) {
        std::string body =
            TavexAuth::buildLoginBody(c["account"].asString(), c["password"].asString(),
                                      c["deviceIds"].asString(), c["ssid"].asString());
        EXPECT_EQ(body, c["body"].asString());
        EXPECT_EQ(body.size(), c["content_length"].asUInt());
        std::string uip = TavexAuth::buildUip(body, c["date"].asString(), c["time"].asString());
        EXPECT_EQ(uip, c["uip"].asString()) << body;
        EXPECT_EQ(uip.size(), 52u);
        EXPECT_EQ(TavexAuth::md5Hex(body + c["date"].asString()), c["first_part"].asString());
    }
}

TEST(LoginSignature, LongPasswordCutsTheBodyAt255Bytes) {
    std::string body = TavexAuth::buildLoginBody("a", std::string(300, 'p'), "m1=x", "net");
    EXPECT_EQ(body.size(), 255u);
    EXPECT_EQ(body.substr(0, 15), "DDDDD=a&upass=p");
    // The uncut length, which login() checks against the limit before it sends anything.
    EXPECT_EQ(TavexAuth::loginFormLength("a", std::string(300, 'p'), "m1=x", "net"), 372u);
    EXPECT_EQ(TavexAuth::buildLoginBody("a", "b", "", "s"),
              "DDDDD=a&upass=b&&0MKKey=8704929174&ssid=s&ver=1.0.4.201309161.I.M.A");
    EXPECT_EQ(TavexAuth::loginFormLength("a", "b", "", "s"), 67u);
    EXPECT_EQ(TavexAuth::formatDate(0).size(), 19u);
}

TEST(UpdateReport, KnownPaths) {
    Json::Value v = loadFixture("update-report.json");
    for (const auto& c : v["cases"]) {
        EXPECT_EQ(TavexAuth::composeUpdatePath(c["time"].asString(), c["type"].asString(),
                                               c["rnd"].asString(), c["deviceIds"].asString()),
                  c["path"].asString());
    }
    Json::Value crc = loadFixture("crc32.json");
    for (const auto& c : crc["cases"]) {
        std::string t = c["text"].asString();
        EXPECT_EQ(TavexAuth::crc32(t.data(), static_cast<int>(t.size())), c["crc32"].asUInt()) << t;
    }
}

TEST(UpdateReport, BuiltPathHasEveryField) {
    TavexAuth engine;
    engine.setDeviceId("ABC");
    std::string path = engine.buildUpdatePath();
    // /TVCLIENT/UPDATE?TIME=14 digits&TYPE=...&KEY=&HASH=...
    ASSERT_EQ(path.rfind("/TVCLIENT/UPDATE?TIME=", 0), 0u);
    EXPECT_EQ(path.find_first_not_of("0123456789", 22), 36u);
    EXPECT_NE(
        path.find("&KEY=&HASH=e2b7c4a9d10f3865b7e2a4c6d8f01b39&VER=1.0.4.201309161.I.M.A&RND="),
        std::string::npos);
    EXPECT_NE(path.find("&M=" + TavexAuth::md5Hex("m1=ABC")), std::string::npos);
}

TEST(NetTime, ConversionsKnownAnswers) {
    Json::Value v = loadFixture("sntp.json");
    for (const auto& a : v["answers"]) {
        uint8_t answer[48] = {};
        uint32_t ntp = a["transmit_seconds"].asUInt();
        answer[40] = static_cast<uint8_t>(ntp >> 24);
        answer[41] = static_cast<uint8_t>(ntp >> 16);
        answer[42] = static_cast<uint8_t>(ntp >> 8);
        answer[43] = static_cast<uint8_t>(ntp);
        EXPECT_EQ(NetTime::unixSecondsFromAnswer(answer), a["unix_seconds"].asUInt());
    }
    for (const auto& f : v["fractions"]) {
        uint8_t p[48];
        NetTime::buildRequest(p, 1700000000u, f["milliseconds"].asUInt());
        uint32_t fraction =
            (uint32_t(p[44]) << 24) | (uint32_t(p[45]) << 16) | (uint32_t(p[46]) << 8) | p[47];
        EXPECT_EQ(fraction, f["fraction"].asUInt());
        EXPECT_EQ(p[0], 0x1B);
        EXPECT_EQ(p[2], 0x04);
        EXPECT_EQ(p[3], 0xFA);
        EXPECT_EQ(p[5], 0x01);  // root delay 0x00010000
        EXPECT_EQ(p[9], 0x01);  // root dispersion
        EXPECT_EQ((uint32_t(p[40]) << 24 | uint32_t(p[41]) << 16 | uint32_t(p[42]) << 8 | p[43]),
                  1700000000u + 2208988800u);
    }
}

// A time server that answers the first request with `reply` bytes (none when empty).
class TimeServer {
  public:
    explicit TimeServer(std::string reply) : reply_(std::move(reply)) {
        unsigned short port = 0;
        fd_ = testutil::bindLoopbackUdp(port);
        port_ = port;
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            char buf[128];
            ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 0) return;
            request_.assign(buf, static_cast<size_t>(n));
            if (!reply_.empty())
                ::sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         fl);
        });
    }
    ~TimeServer() {
        finish();
        ::close(fd_);
    }
    unsigned port() const { return port_; }
    // What the server received; waits for its thread first, which writes it.
    const std::string& request() {
        finish();
        return request_;
    }

  private:
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

    std::string request_;
    std::string reply_;
    int fd_;
    unsigned port_;
    std::thread thread_;
};

std::string answerWithSeconds(uint32_t ntpSeconds, size_t size) {
    std::string a(size, '\0');
    for (int i = 0; i < 4; ++i) a[40 + i] = static_cast<char>(ntpSeconds >> (24 - 8 * i));
    return a;
}

TEST(NetTime, QueryAgainstALoopbackServer) {
    const struct {
        size_t replySize;
        bool ok;
    } cases[] = {{48, true}, {68, true}, {47, false}, {0, false}};
    for (const auto& c : cases) {
        TimeServer server(c.replySize ? answerWithSeconds(2208988800u + 1234u, c.replySize) : "");
        uint32_t seconds = 77;
        EXPECT_EQ(NetTime().GetNetTime("127.0.0.1", server.port(), seconds), c.ok) << c.replySize;
        EXPECT_EQ(seconds, c.ok ? 1234u : 77u);
        EXPECT_EQ(server.request().size(), 48u);
    }
    uint32_t seconds = 5;
    EXPECT_FALSE(NetTime().GetNetTime("localhost", 123, seconds));  // names are not looked up
    EXPECT_FALSE(NetTime().GetNetTime(nullptr, 123, seconds));
    EXPECT_EQ(seconds, 5u);
}

TEST(StatusFigures, FlowTable) {
    const struct {
        int32_t kb;
        const char* text;
    } cases[] = {{0, "0.000"},     {1023, "0.999"},         {1024, "1.000"},
                 {1030, "1.005"},  {1035, "1.010"},         {1100, "1.074"},
                 {1536, "1.500"},  {10485760, "10240.000"}, {2147483647, "2097151.999"},
                 {-1536, "-1.500"}};
    for (const auto& c : cases) EXPECT_EQ(TavexAuth::formatFlow(c.kb), c.text) << c.kb;
}

// The status page's figures as the gateway writes them: the time is trimmed and kept as text,
// the traffic is read as a C decimal conversion reads it and shown in MiB, and only an empty
// figure (or a missing one) makes the answer unusable, leaving the last good texts in place.
// Each figure is offered as a number only when it is a plain count.
TEST(StatusFigures, FiguresAreTakenAsTheGatewayWritesThem) {
    const struct {
        std::string figures;  // the page's script text where the figures stand
        int result;
        const char* time;  // null: unchanged
        const char* flow;
        bool timeIsCount;
        bool flowIsCount;
    } cases[] = {
        {"time='  125\r\n';flow='1536';fsele=1;", 1, "125", "1.500", true, true},
        {"time='1';flow='0';fsele=1;", 1, "1", "0.000", true, true},
        {"time='1';flow='1023';fsele=1;", 1, "1", "0.999", true, true},
        {"time='1';flow='1024';fsele=1;", 1, "1", "1.000", true, true},
        {"time='1';flow='1030';fsele=1;", 1, "1", "1.005", true, true},
        {"time='1';flow='1035';fsele=1;", 1, "1", "1.010", true, true},
        {"time='1';flow='1100';fsele=1;", 1, "1", "1.074", true, true},
        {"time='1';flow='10485760';fsele=1;", 1, "1", "10240.000", true, true},
        {"time='42        ';flow='0         ';fsele=1;", 1, "42", "0.000", true, true},
        // Letters: the time is kept as written, the traffic reads as nothing used.
        {"time='abc';flow='xyz';fsele=1;", 1, "abc", "0.000", false, false},
        {"time='1:05';flow='1536';fsele=1;", 1, "1:05", "1.500", false, true},
        // A time made only of blanks is not empty: it becomes the empty text.
        {"time='   ';flow='2048';fsele=1;", 1, "", "2.000", false, true},
        // The delimiters in any letter case.
        {"TIME='7';FLOW='1024';FSELE=1;", 1, "7", "1.000", true, true},
        // The decimal conversion stops at the first non-digit; beyond 32 bits it is held at
        // the largest count rather than left undefined, and a sign is kept in front.
        {"time='12abc';flow='2048abc';fsele=1;", 1, "12abc", "2.000", false, false},
        {"time='0';flow='0x10';fsele=1;", 1, "0", "0.000", true, false},
        {"time='0';flow='+1024';fsele=1;", 1, "0", "1.000", true, false},
        {"time='0';flow='-1536';fsele=1;", 1, "0", "-1.500", true, false},
        {"time='0';flow='2147483647';fsele=1;", 1, "0", "2097151.999", true, true},
        {"time='0';flow='4294967296';fsele=1;", 1, "0", "2097151.999", true, false},
        {"time='99999999999';flow='1';fsele=1;", 1, "99999999999", "0.000", false, true},
        // The engine keeps the bytes; the fronts make them plain.
        {"time='3\x1b[2J';flow='5';fsele=1;", 1, "3\x1b[2J", "0.004", false, true},
        {"time='60';flow='1024';fsele=1;", 1, "60", "1.000", true, true},
        // An empty figure, or none at all: no usable answer, the texts stay.
        {"time='';flow='1';fsele=1;", 0, nullptr, nullptr, true, true},
        {"time='5';flow='';fsele=1;", 0, nullptr, nullptr, true, true},
        {"no figures at all", 0, nullptr, nullptr, true, true},
        {"time='5';fsele=1;", 0, nullptr, nullptr, true, true},
    };
    TavexAuth engine(EngineConfig{.responseLimitMs = 3000});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.figures);
        const std::string body =
            "<html><!--TavexWebLoginID_1.htm--><script>" + c.figures + "fee='0';</script></html>";
        LoopbackServer server([&](int fd) {
            readFor(fd, 200, 3000);
            sendAll(fd, "HTTP/1.1 200 OK\r\nServer: TavexServer1.0\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
        });
        const std::string timeBefore = engine.getTimeText(), flowBefore = engine.getFlowText();
        engine.setGateway("127.0.0.1:" + std::to_string(server.port()));
        ASSERT_EQ(engine.queryStatus(), c.result);
        EXPECT_EQ(engine.getTimeText(), c.time ? c.time : timeBefore);
        EXPECT_EQ(engine.getFlowText(), c.flow ? c.flow : flowBefore);
        if (c.result == 1) {
            EXPECT_EQ(engine.lastStatusOutcome(), IEngineDiagnostics::StatusOutcome::Online);
            EXPECT_EQ(engine.timeIsCount(), c.timeIsCount);
            EXPECT_EQ(engine.flowIsCount(), c.flowIsCount);
            EXPECT_EQ(engine.lastFailureDetail(), "");
        } else {
            EXPECT_EQ(engine.lastStatusOutcome(), IEngineDiagnostics::StatusOutcome::NoAnswer);
            EXPECT_NE(engine.lastFailureDetail().find("figure"), std::string::npos)
                << engine.lastFailureDetail();
        }
    }
}

TEST(GatewayAddress, OnlyHostAndPortAreAccepted) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"10.0.0.1", true},
        {"10.0.0.1:8080", true},
        {"gw.example.net:80", true},
        {"gateway", true},
        {"10.0.0.1:65535", true},
        {"10.0.0.1:0", false},
        {"10.0.0.1:65536", false},
        {"10.0.0.1:", false},
        {"", false},
        {":80", false},
        {"10.0.0.256", false},
        {"10.0.0", false},
        {"gw\r\nX-Evil: 1", false},
        {"gw example", false},
        {"gw/path", false},
        {"gw:80:81", false},
        {"-gw.example", false},
        {"gw..example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TavexAuth::isWellFormedGateway(c.text), c.ok) << c.text;
}

TEST(ResultPage, DecisionTable) {
    const struct {
        const char* page;
        int result;
        const char* message;
        const char* ip;
        const char* mac;
    } cases[] = {
        {"<!--TavexWebLoginID_3.htm-->", 1, "", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=01;time='1';flow='2';fsele msga='error1';", -106, "", "",
         ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=00;time msga='';", -108, "", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=01;time msga='error0';", -105, "", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=01;time msga='error2';", -107, "", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=01;time msga='Out of credit';", -130, "Out of credit", "",
         ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=01;time msga='error1'; "
         "pmsga=[{\"01\":{\"error1\":\"Blocked\"}}];",
         -130, "Blocked", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=01;time msga=''; pmsga=[{\"01\":{\"empty\":\"Say "
         "who\"}}];",
         -130, "Say who", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=01;time msga='error1'; pmsga=[{\"02\":{}}];", -130, "",
         "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=01;time msga='error1'; pmsga=[5,\"x\",[1]];", -130, "",
         "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=01;time msga='error1'; "
         "pmsga=[{\"01\":{\"error1\":[1]}}];",
         -130, "", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=01;time msga='error1'; pmsga={\"01\":1};", -106, "", "",
         ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=01;time msga='error1'; pmsga=[{;", -130, "", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=02;time xip=10.1.1.1;mac=AA:BB;va", -109, "", "10.1.1.1",
         "AA:BB"},
        {"<!--TavexWebLoginID_2.htm-->Msg=03;time xip=10.1.1.1;mac=AA:BB;va", -110, "", "10.1.1.1",
         ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=04;time", -111, "", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=05;time", -112, "", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=06;time", -113, "", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=08;time", -114, "", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=09;time", -115, "", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=10;time", -116, "", "", ""},
        {"<!--TavexWebLoginID_2.htm-->Msg=11;time xip=1;mac=CC:DD;va", -117, "", "", "CC:DD"},
        {"<!--TavexWebLoginID_2.htm-->Msg=07;time", 1, "", "", ""},
        {"<!--TavexWebLoginID_2.htm--> no code", 1, "", "", ""},
        {"<!--TavexWebLoginID_2.htm--><!--TavexWebLoginID_3.htm-->Msg=04;time", -111, "", "", ""},
        {"<html>nothing</html>", -103, "", "", ""},
        {"<meta charset=\"><!--TavexWebLoginID_3.htm-->", 1, "", "", ""},
        {"<meta charset=no-such-set\"><!--TavexWebLoginID_3.htm-->", -103, "", "", ""},
    };
    for (const auto& c : cases) {
        // Successes start a report to the configured update host; keep it on this machine.
        TavexAuth e(EngineConfig{.updateHost = "127.0.0.1", .updatePort = 9});
        EXPECT_EQ(e.evaluateLoginResult(c.page), c.result) << c.page;
        EXPECT_EQ(e.getMessage(), c.message) << c.page;
        EXPECT_EQ(e.getBoundIp(), c.ip) << c.page;
        EXPECT_EQ(e.getBoundMac(), c.mac) << c.page;
    }
    EXPECT_TRUE(TavexAuth::waitForUpdateReports(10000));
}

size_t threadsOfThisProcess() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Reports an engine started end with it: destroying the engine while a report still waits for
// an update host that never answers the handshake ends within a report's own limit and leaves no
// thread behind. Reports that did go out are joined too.
TEST(UpdateReport, TheEngineJoinsItsReportsWhenDestroyed) {
    // A listener whose backlog is full: new handshakes go unanswered, so the connect waits.
    unsigned short silentPort = 0;
    int silent = listenLoopback(silentPort, 0);
    ASSERT_GE(silent, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(silentPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    pause(100);
    unsigned short openPort = 0;
    int open = listenLoopback(openPort, 16);
    ASSERT_GE(open, 0);

    // A sanitizer starts a helper thread of its own with the first thread: start one before
    // counting.
    std::thread([] {}).join();
    const size_t threadsBefore = threadsOfThisProcess();
    for (unsigned short port : {silentPort, openPort}) {
        SCOPED_TRACE(port);
        auto e = std::make_unique<TavexAuth>(
            EngineConfig{.updateHost = "127.0.0.1", .updatePort = port});
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(e->evaluateLoginResult("<!--TavexWebLoginID_3.htm-->"), 1);
        // Each still waits for its handshake (3 s) unless this thread stalled that long.
        if (port == silentPort) {
            EXPECT_GE(e->updateReports().running(), 1u);
        }
        auto t0 = std::chrono::steady_clock::now();
        e.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - t0,
                  std::chrono::milliseconds(TavexAuth::kReportLimitMs + 10000));
        EXPECT_TRUE(TavexAuth::waitForUpdateReports(0));
        // A joined thread's task may still be listed for a moment after the join returns (under
        // qemu-user the emulator's own thread ends after the guest's join), never for long.
        for (int i = 0; i < 50 && threadsOfThisProcess() > threadsBefore; ++i) pause(10);
        EXPECT_LE(threadsOfThisProcess(), threadsBefore);
    }
    for (int f : fillers) ::close(f);
    ::close(silent);
    ::close(open);
}

TEST(ResultPage, Gb2312PageReachesUsAsUtf8AndFieldsClearBetweenEvaluations) {
    // "<meta charset=gb2312">" + result page whose message is 欠费 (owing) in GB2312.
    std::string page =
        "<meta charset=gb2312\"><!--TavexWebLoginID_2.htm-->Msg=01;time msga='\xC7\xB7\xB7\xD1';";
    TavexAuth e(EngineConfig{.updateHost = "127.0.0.1", .updatePort = 9});
    EXPECT_EQ(e.evaluateLoginResult(page.c_str()), -130);
    EXPECT_EQ(e.getMessage(), "\xE6\xAC\xA0\xE8\xB4\xB9");
    EXPECT_EQ(e.evaluateLoginResult("<!--TavexWebLoginID_2.htm-->Msg=04;time"), -111);
    EXPECT_EQ(e.getMessage(), "");

    char out[8];
    EXPECT_EQ(TavexAuth::convertCharset("utf-8", "utf-8", "abcdefghij", 10, out, sizeof out), -1);
    EXPECT_STREQ(out, "abcdefg");  // what fitted stays, with its terminating zero
    EXPECT_EQ(TavexAuth::convertCharset("nonsense", "utf-8", "a", 1, out, sizeof out), -1);
}

}  // namespace
