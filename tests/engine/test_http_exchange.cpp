/*
 * Tests the HTTP side of TavexAuth: readResponse against a scripted loopback peer, the
 * findStringBetween search, splitting a gateway string into host and port, and building and
 * sending requests. Each table case gives a LoopbackServer the pieces to write with pauses between
 * them; the server then either closes or stays silent while connected. The engine reads through a
 * tcpSocket into its own buffer and fills status, length, banner and location. The out parameters
 * start with sentinel values, so each case can show which ones the read overwrites.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "LoopbackServer.h"
#include "TavexAuth.h"

using namespace testutil;

namespace {

// One write by the scripted peer; the pause after it splits the answer across the engine's reads.
struct Piece {
    std::string bytes;
    int pauseMsAfter = 0;
};

struct ResponseCase {
    const char* name;
    std::vector<Piece> pieces;
    bool closeAfter;  // otherwise the server stays connected and silent
    // 1 when the engine accepts the answer, -1 when it gives up; the other expected fields are
    // checked only for 1.
    int result;
    int status;
    int contentLength;
    const char* server;
    const char* location;
    std::string bufferStart;  // what the buffer must begin with after a result of 1
};

// Lets gtest print a failing case by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& o, const ResponseCase& c) {
    return o << c.name;
}

class ReadResponse : public ::testing::TestWithParam<ResponseCase> {};

// 2500 ms is the engine's overall limit for one answer, kept well below the 5 s bound each case
// asserts, so a hang shows up as a failure rather than a stalled suite.
EngineConfig quickConfig() {
    EngineConfig c;
    c.responseLimitMs = 2500;
    return c;
}

TEST_P(ReadResponse, Table) {
    const ResponseCase& c = GetParam();
    LoopbackServer server([&](int fd) {
        for (const auto& p : c.pieces) {
            sendAll(fd, p.bytes);
            if (p.pauseMsAfter) pause(p.pauseMsAfter);
        }
        // Staying connected and quiet for 4 s, past the 2500 ms limit, means only the engine's own
        // limit can end the read.
        if (!c.closeAfter) readFor(fd, 4000, 4000);
    });
    auto engine = std::make_unique<TavexAuth>(quickConfig());
    tcpSocket t;
    ASSERT_EQ(t.connect("127.0.0.1", server.port()), 1);
    int status = -1, length = -1;
    // The banner is expected to be rewritten on every accepted answer ("" when there is no Server
    // header), while the location stays "kept" except on a 302, where it becomes the host and port
    // or "".
    std::string banner = "stale", location = "kept";
    auto t0 = std::chrono::steady_clock::now();
    int r = engine->readResponse(t, status, length, banner, location, engine->buffer());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.close();
    EXPECT_EQ(r, c.result);
    // Every case, including the failing ones, must finish well inside 5 s.
    EXPECT_LT(took, 5.0);
    if (c.result == 1) {
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(length, c.contentLength);
        EXPECT_EQ(banner, c.server);
        EXPECT_EQ(location, c.location);
        // Only the expected prefix is compared, so the header cases need not spell out the whole
        // answer.
        EXPECT_EQ(std::string(engine->buffer(), c.bufferStart.size()), c.bufferStart);
        if (c.contentLength > 0) {
            // The byte right after the expected text must be NUL. For "bytes past the declared
            // length stay" this is index 14, after "abc<!--more-->", not index 3.
            EXPECT_EQ(engine->buffer()[c.bufferStart.size()], '\0');  // zeros after the body
        }
    }
}

// Declares a 10-byte body. "peer resets mid-body" sends 5 of those bytes and closes, and "silent
// after the header" sends 1 and then waits; both must fail.
const std::string kHead200 =
    "HTTP/1.1 200 OK\r\nServer: TavexServer1.0\r\nContent-Length: 10\r\n\r\n";
// More than 70000 bytes with no blank line to end the header, so the engine must stop on size or
// time instead of waiting for the header's end.
const std::string kBigHeader = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Answers, ReadResponse,
    ::testing::Values(
        ResponseCase{"whole",
                     {{kHead200 + "0123456789"}},
                     true,
                     1,
                     200,
                     10,
                     "TavexServer1.0",
                     "kept",
                     "0123456789"},
        ResponseCase{"pieces",
                     {{"HTTP/1.1 200 OK\r\nServ", 50},
                      {"er: TAVEX-IIS-2.00\r\nContent-Length: 10\r\n", 50},
                      {"\r\n0123", 50},
                      {"456", 50},
                      {"789"}},
                     true,
                     1,
                     200,
                     10,
                     "TAVEX-IIS-2.00",
                     "kept",
                     "0123456789"},
        ResponseCase{
            "lower-case names",
            {{"HTTP/1.1 200 OK\r\nserver: TavexServer1.0\r\ncontent-length: 3\r\n\r\nabc"}},
            true,
            1,
            200,
            3,
            "TavexServer1.0",
            "kept",
            "abc"},
        ResponseCase{"302 host port path",
                     {{"HTTP/1.1 302 Found\r\nLocation: http://10.1.2.3:8080/a/b.htm\r\n\r\n"}},
                     false,
                     1,
                     302,
                     0,
                     "",
                     "10.1.2.3:8080",
                     "HTTP/1.1 302"},
        ResponseCase{"302 host and slash",
                     {{"HTTP/1.1 302 Found\r\nLOCATION: HTTP://gw.example/\r\n\r\n"}},
                     false,
                     1,
                     302,
                     0,
                     "",
                     "gw.example",
                     "HTTP/1.1 302"},
        ResponseCase{"302 https",
                     {{"HTTP/1.1 302 Found\r\nLocation: https://gw.example/\r\n\r\n"}},
                     false,
                     1,
                     302,
                     0,
                     "",
                     "",
                     "HTTP/1.1"},
        ResponseCase{"302 without location",
                     {{"HTTP/1.1 302 Found\r\nServer: x\r\n\r\n"}},
                     false,
                     1,
                     302,
                     0,
                     "x",
                     "",
                     "HTTP/1.1"},
        ResponseCase{"no content length keeps the header",
                     {{"HTTP/1.1 200 OK\r\nServer: s\r\n\r\nbody"}},
                     false,
                     1,
                     200,
                     0,
                     "s",
                     "kept",
                     "HTTP/1.1 200 OK\r\nServer: s\r\n\r\nbody"},
        // A gateway that counts its page short still has all of it searched.
        ResponseCase{"bytes past the declared length stay",
                     {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc<!--more-->"}},
                     false,
                     1,
                     200,
                     3,
                     "",
                     "kept",
                     "abc<!--more-->"},
        ResponseCase{"zero content length",
                     {{"HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n"}},
                     false,
                     1,
                     404,
                     0,
                     "",
                     "kept",
                     "HTTP/1.1 404"},
        ResponseCase{"body text does not count as a header",
                     {{"HTTP/1.1 200 OK\r\n\r\nServer: fake\r\nContent-Length: 99999\r\n"}},
                     false,
                     1,
                     200,
                     0,
                     "",
                     "kept",
                     "HTTP/1.1 200"},
        ResponseCase{"peer closes before the header ends",
                     {{"HTTP/1.1 200 OK\r\n"}},
                     true,
                     -1,
                     0,
                     0,
                     "",
                     "",
                     ""},
        ResponseCase{"peer resets mid-body", {{kHead200 + "01234"}}, true, -1, 0, 0, "", "", ""},
        ResponseCase{"header that never ends", {{kBigHeader}}, false, -1, 0, 0, "", "", ""},
        ResponseCase{"content length beyond the buffer",
                     {{"HTTP/1.1 200 OK\r\nContent-Length: 900000\r\n\r\nabc"}},
                     false,
                     -1,
                     0,
                     0,
                     "",
                     "",
                     ""},
        ResponseCase{"absurd content length",
                     {{"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"}},
                     false,
                     -1,
                     0,
                     0,
                     "",
                     "",
                     ""},
        ResponseCase{"silent after the header", {{kHead200 + "0"}}, false, -1, 0, 0, "", "", ""},
        ResponseCase{"silent from the start", {}, false, -1, 0, 0, "", "", ""}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in parameter names, so "302 host port
        // path" becomes "302_host_port_path".
        std::string n = info.param.name;
        for (char& ch : n) {
            // isalnum needs a value representable as unsigned char, so the cast keeps high-bit
            // bytes out of undefined behaviour.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

// The 40-byte header plus 100 body bytes go out one byte every 50 ms, about 7 s in total. No
// single wait exceeds 50 ms, so only an overall limit of 2500 ms can end the read.
TEST(ReadResponse, TrickledAnswerEndsWithinTheOverallLimit) {
    LoopbackServer server([](int fd) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
        for (char ch : head + std::string(100, 'z')) {
            // MSG_NOSIGNAL turns a send to a closed client into an error return instead of
            // SIGPIPE, which lets the server loop stop.
            if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) return;
            pause(50);
        }
    });
    TavexAuth engine(quickConfig());
    tcpSocket t;
    ASSERT_EQ(t.connect("127.0.0.1", server.port()), 1);
    int status, length;
    std::string banner, location;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.readResponse(t, status, length, banner, location, engine.buffer()), -1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    t.close();  // the server's next byte fails and it ends
}

struct Between {
    const char* text;
    const char* begin;
    const char* end;
    const char* expected;
};

// Per the table, the begin marker is matched without regard to case ("V46IP='" finds "v46ip='"),
// the value stops at the first end marker, and a missing or empty end marker gives "".
TEST(FindStringBetween, Table) {
    const Between cases[] = {
        {"abc v46ip='10.0.0.7' x", "V46IP='", "'", "10.0.0.7"},
        {"Content-Length: 12\r\n", "CONTENT-LENGTH: ", "\r\n", "12"},
        {"time='5';flow='6';fsele", "time='", "';", "5"},
        {"FLOW='6'", "flow='", "'", "6"},
        {"no end marker 'abc", "'", "#", ""},
        {"begin<>", "begin<", "", ""},  // empty end marker
        {"x=", "x=", "'", ""},          // nothing after the begin marker
        {"", "a", "b", ""},
        {"missing", "nothere", "x", ""},
        {"[value]", "", "]", "[value"},  // empty begin marker matches at the start
    };
    for (const auto& c : cases) {
        char work[256];
        // The search writes into work and returns a std::string, which is compared with the
        // expected text.
        EXPECT_EQ(TavexAuth::findStringBetween(c.text, c.begin, c.end, work, sizeof work),
                  c.expected)
            << c.text << " / " << c.begin;
    }
}

TEST(FindStringBetween, LongValuesAreCutAndMissingBufferIsSupplied) {
    // "<", 400 'v' characters, then ">", a value longer than a 256-byte work area can hold.
    const std::string text = std::string(1, '<').append(400, 'v').append(1, '>');
    char work[256];
    // 255 characters survive: the capacity minus one byte for the terminator.
    EXPECT_EQ(TavexAuth::findStringBetween(text.c_str(), "<", ">", work, sizeof work),
              std::string(255, 'v'));
    // With no buffer and no capacity, the result is still cut to 255 characters.
    EXPECT_EQ(TavexAuth::findStringBetween(text.c_str(), "<", ">", nullptr, 0),
              std::string(255, 'v'));
    // Capacity 2 leaves room for one character plus the terminator, so "<ab>" gives "a".
    EXPECT_EQ(TavexAuth::findStringBetween("<ab>", "<", ">", work, 2), "a");
}

// The port falls back to 80 when it is absent, empty, zero or not numeric. The host is everything
// before the colon, which may be empty, as with ":8880".
TEST(GatewayAddress, HostAndPortTable) {
    const struct {
        const char* gateway;
        const char* host;
        unsigned port;
    } cases[] = {
        {"10.0.0.1:8080", "10.0.0.1", 8080},
        {"gw.example", "gw.example", 80},
        {"gw.example:", "gw.example", 80},
        {"gw:0", "gw", 80},
        {"gw:abc", "gw", 80},
        {"", "", 80},
        {":8880", "", 8880},
        {"1.2.3.4:99999999999999", "1.2.3.4", 1000000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostPart(c.gateway), c.host) << c.gateway;
        EXPECT_EQ(portPart(c.gateway), c.port) << c.gateway;
    }
}

// Each template is written into the engine's buffer and compared byte for byte, including the
// blank line that ends the header.
TEST(RequestTemplates, ByteForByte) {
    TavexAuth engine;
    ASSERT_TRUE(engine.formatGet("/F.htm", "10.0.0.1"));
    EXPECT_STREQ(engine.buffer(),
                 "GET /F.htm HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\n"
                 "Host: 10.0.0.1\r\nUser-Agent: Tavex-HttpClient\r\n\r\n");
    // Content-Length 15 is the length of the body "DDDDD=a&upass=b". The Date, Time and Uip
    // arguments appear unchanged as header values.
    ASSERT_TRUE(engine.formatPost("/", "2013-09-16 08:05:09", "1379318709", "va5=1.2.3.4.x",
                                  "10.0.0.1:8080", "DDDDD=a&upass=b"));
    EXPECT_STREQ(engine.buffer(),
                 "POST / HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\n"
                 "Date: 2013-09-16 08:05:09\r\nTime: 1379318709\r\nUip: va5=1.2.3.4.x\r\n"
                 "Content-Length: 15\r\nHost: 10.0.0.1:8080\r\nUser-Agent: Tavex-HttpClient\r\n"
                 "\r\nDDDDD=a&upass=b");
    // A 70000-byte path makes formatGet return false.
    EXPECT_FALSE(engine.formatGet(std::string(70000, 'p'), "h"));
}

TEST(RequestTemplates, SentWholeOrFailed) {
    std::string got;
    {
        // The server records whatever reaches it within 300 ms, which is then compared against the
        // exact GET template.
        LoopbackServer server([&](int fd) { got = readFor(fd, 300); });
        TavexAuth engine;
        tcpSocket t;
        ASSERT_EQ(t.connect("127.0.0.1", server.port()), 1);
        ASSERT_TRUE(engine.formatGet("/", "probe"));
        EXPECT_TRUE(engine.sendRequest(t));
        t.close();
        EXPECT_FALSE(engine.sendRequest(t));  // closed transport
    }
    // The received bytes are compared only after the block ends and the server object is
    // destroyed.
    EXPECT_EQ(got,
              "GET / HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\nHost: probe\r\n"
              "User-Agent: Tavex-HttpClient\r\n\r\n");
}

}  // namespace
