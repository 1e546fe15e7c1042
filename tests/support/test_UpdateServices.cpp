// The version check's support services: the HTTP client against tiny loopback servers (the
// exact bytes it sends, a 500 with a body, a refused connection, hostile peers, the boundary, an
// https service that must prove itself), the JSON helper, the push exchange against the
// simulator's push service (what it received, byte for byte), and the manager's filter: the
// ignored-versions file and the companion application, which is registered in a private desktop
// configuration. The client's results come through a small loop of the test's own, which the
// test thread runs while it waits.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "HttpClient.h"
#include "HttpResponseReader.h"
#include "Localization.h"
#include "MITJSON.h"
#include "PeerUrl.h"
#include "PortalSim.h"
#include "PrivateFiles.h"
#include "TestSupport.h"
#include "Text.h"
#include "UpdateManager.h"
#include "UpdateRequestOperator.h"
#include "UrlSchemeProbe.h"
#include "Utilities.h"

using tavex::HttpClient;
using tavex::MITJSON;
using tavex::UpdateManager;
using tavex::UpdateRequestOperator;
using tavexsim::Service;
namespace fs = std::filesystem;

namespace {

// The test thread's loop: the client's workers post here, and spinUntil runs what they posted.
class TestLoop {
  public:
    void post(std::function<void()> task) {
        const std::lock_guard<std::mutex> g(lock_);
        tasks_.push_back(std::move(task));
        wake_.notify_all();
    }
    HttpClient::Post poster() {
        return [this](std::function<void()> task) { post(std::move(task)); };
    }
    // Runs posted tasks until `done` holds or `ms` have passed; whether it holds. `done` is
    // asked at least every 5 ms, as it may turn on another thread.
    bool spinUntil(const std::function<bool()>& done, int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) return false;
            std::unique_lock<std::mutex> g(lock_);
            if (!wake_.wait_until(g, std::min(end, now + std::chrono::milliseconds(5)),
                                  [this] { return !tasks_.empty(); }))
                continue;
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            g.unlock();
            task();
        }
        return true;
    }
    // Runs what comes for `ms`.
    void spinFor(int ms) {
        spinUntil([] { return false; }, ms);
    }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
};

TestLoop& loop() {
    static TestLoop instance;
    return instance;
}

bool spinUntil(const std::function<bool()>& done, int ms = 5000) {
    return loop().spinUntil(done, ms);
}

// A loopback port nothing listens on.
unsigned short closedPort() {
    unsigned short port = 0;
    const int fd = testutil::listenLoopback(port);
    ::close(fd);
    return port;
}

std::string localUrl(unsigned short port, const std::string& path = "/",
                     const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

// One HTTP server on 127.0.0.1, on a thread of its own, that keeps each request's bytes and
// answers each with `reply`, then closes the connection.
class TinyServer {
  public:
    explicit TinyServer(std::string reply) : reply_(std::move(reply)) {
        listen_ = testutil::listenLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~TinyServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    std::string url(const std::string& path = "/") const { return localUrl(port_, path); }

    std::vector<std::string> requests() const {
        const std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

  private:
    void run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            std::string buffer;
            char chunk[4096];
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!stop_ && std::chrono::steady_clock::now() < end) {
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 50) != 1) continue;
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buffer.append(chunk, size_t(n));
                const size_t head = buffer.find("\r\n\r\n");
                if (head == std::string::npos) continue;
                const std::string length = headerOf(buffer, "Content-Length");
                if (buffer.size() < head + 4 + std::strtoul(length.c_str(), nullptr, 10)) continue;
                {
                    const std::lock_guard<std::mutex> g(lock_);
                    requests_.push_back(buffer);
                }
                testutil::sendAll(fd, reply_);
                break;
            }
            ::close(fd);
        }
    }

  public:
    static std::string headerOf(const std::string& request, const std::string& name) {
        const std::string head = request.substr(0, request.find("\r\n\r\n"));
        size_t at = 0;
        while (at < head.size()) {
            size_t end = head.find("\r\n", at);
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(at, end - at);
            const size_t colon = line.find(':');
            if (colon != std::string::npos &&
                tavex::equalsIgnoringAsciiCase(line.substr(0, colon), name)) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                return value;
            }
            at = end + 2;
        }
        return {};
    }

  private:
    std::string reply_;
    int listen_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

std::string headerOf(const std::string& request, const std::string& name) {
    return TinyServer::headerOf(request, name);
}

std::string bodyOf(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

// Records what an HttpClient tells its delegate, and on which thread.
struct ClientRecord {
    tavex::HttpClientDelegate delegate;
    std::vector<std::string> finished;
    std::vector<std::string> failed;
    std::vector<std::thread::id> threads;
    ClientRecord() {
        delegate.requestFinish = [this](const std::string& b) {
            finished.push_back(b);
            threads.push_back(std::this_thread::get_id());
        };
        delegate.requestFail = [this](const std::string& m) {
            failed.push_back(m);
            threads.push_back(std::this_thread::get_id());
        };
    }
    bool done() const { return !finished.empty() || !failed.empty(); }
};

std::string md5(const std::string& bytes) {
    return tavex::Utilities::MD5StringOfString(bytes);
}

// A hostile service on its own thread: it takes the request, writes `head` and then `filler`
// again and again as fast as the client takes it (or, with a pause, one filler every pauseMs),
// until the client closes the connection or 60 s have passed. Counts what it got out.
class HostileService {
  public:
    HostileService(std::string head, std::string filler, int pauseMs = 0)
        : head_(std::move(head)), filler_(std::move(filler)), pauseMs_(pauseMs) {
        listen_ = testutil::listenLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~HostileService() {
        thread_.join();
        ::close(listen_);
    }
    std::string url() const { return localUrl(port_); }
    std::atomic<long long> sent{0};
    std::atomic<bool> sawClose{false};

  private:
    void run() {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return;
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        testutil::readFor(fd, 200, 2000);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string out = head_;
        while (std::chrono::steady_clock::now() < end) {
            pollfd q{fd, static_cast<short>(POLLOUT | POLLIN), 0};
            if (::poll(&q, 1, 100) < 0) break;
            if (q.revents & (POLLIN | POLLHUP | POLLERR)) {
                char c;
                if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
                    sawClose = true;
                    break;
                }
            }
            if (!(q.revents & POLLOUT)) continue;
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) {
                sawClose = true;
                break;
            }
            if (n > 0) {
                sent += n;
                out.erase(0, static_cast<size_t>(n));
            }
            if (out.empty()) {
                out = filler_;
                if (pauseMs_) testutil::pause(pauseMs_);
            }
        }
        ::close(fd);
    }
    std::string head_, filler_;
    int pauseMs_;
    int listen_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

// ---- HttpClient ------------------------------------------------------------------------------

TEST(HttpClient, BoundaryIsTheLow32BitsOfTheSecondsInUpperCaseHex) {
    const struct {
        int64_t seconds;
        const char* boundary;
    } cases[] = {
        {0, "--iosTvPalmHttpClient_0"},
        {10, "--iosTvPalmHttpClient_A"},
        {0x65A1B2C3, "--iosTvPalmHttpClient_65A1B2C3"},
        {0xFFFFFFFFLL, "--iosTvPalmHttpClient_FFFFFFFF"},
        {0x100000005LL, "--iosTvPalmHttpClient_5"},  // past 2106: the low 32 bits only
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpClient::boundaryFor(c.seconds), c.boundary) << c.seconds;
}

TEST(HttpClient, APeerThatTricklesItsReplyIsCutOffAtTheLimit) {
    // The header at once, then one byte every 50 ms: no single wait ever runs out.
    HostileService service("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "x", 50);
    HttpClient client(loop().poster());
    ClientRecord record;
    client.setDelegate(&record.delegate);
    client.setTimeLimitMs(400);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.sendSinglePost(service.url(), "{}"));
    ASSERT_TRUE(spinUntil([&] { return record.done(); }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(record.finished.empty());
    ASSERT_EQ(record.failed.size(), 1u);
    EXPECT_FALSE(client.isRunning());
    EXPECT_TRUE(spinUntil([&] { return service.sawClose.load(); }, 5000));
}

// A service that never ends its header or its body, or trickles its header, costs a bounded
// amount of memory and time: the request fails at the size limit or at its time limit, and the
// connection is closed then, not left to the peer.
TEST(HttpClient, HostileServicesAreCutOffAndTheirConnectionsClosed) {
    const std::string line = "X-Filler: " + std::string(240, 'a') + "\r\n";
    const struct {
        const char* name;
        std::string head, filler;
        int pauseMs;
        int limitMs;  // 0: the client's own
    } cases[] = {
        {"endless header", "HTTP/1.1 200 OK\r\n", line, 0, 0},
        {"endless body without a length", "HTTP/1.1 200 OK\r\n\r\n", std::string(4096, 'b'), 0, 0},
        {"endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1000\r\n" + std::string(4096, 'c') + "\r\n", 0, 0},
        {"trickled header", "HTTP/1.1 200 OK\r\n", "X", 50, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostileService service(c.head, c.filler, c.pauseMs);
        HttpClient client(loop().poster());
        ClientRecord rec;
        client.setDelegate(&rec.delegate);
        if (c.limitMs) client.setTimeLimitMs(c.limitMs);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.sendSinglePost(service.url(), "{}"));
        // Well within the 15 s limit: the size limits end the floods first.
        ASSERT_TRUE(spinUntil([&] { return rec.done(); }, 10000));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_TRUE(rec.finished.empty());
        EXPECT_EQ(rec.failed.size(), 1u);
        EXPECT_FALSE(client.isRunning());
        EXPECT_TRUE(spinUntil([&] { return service.sawClose.load(); }, 5000));
        // What the peer got out: the client's limits and the socket buffers, nothing more.
        EXPECT_LT(service.sent.load(), 32LL << 20);
    }
}

// A request given up (a cancel, or the client going away) is never reported, and its
// connection is closed soon after, whatever the peer is doing.
TEST(HttpClient, AnAbandonedRequestIsNotReportedAndItsConnectionIsClosed) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "client destroyed" : "cancelled");
        HostileService service("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "x", 50);
        auto client = std::make_unique<HttpClient>(loop().poster());
        ClientRecord rec;
        client->setDelegate(&rec.delegate);
        ASSERT_TRUE(client->sendSinglePost(service.url(), "{}"));
        loop().spinFor(200);
        if (destroy)
            client.reset();
        else
            client->cancel();
        if (client) {
            EXPECT_FALSE(client->isRunning());
        }
        EXPECT_TRUE(spinUntil([&] { return service.sawClose.load(); }, 3000));
        loop().spinFor(100);
        EXPECT_FALSE(rec.done());
    }
}

TEST(HttpResponseReader, ReadsEachFramingInAnyPiecesAndRefusesWhatIsOverItsLimits) {
    using State = tavex::HttpResponseReader::State;
    const std::string bigHeader = "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'h') + "\r\n\r\n";
    const struct {
        const char* name;
        std::string bytes;
        bool closed;  // the peer closes after the bytes
        State state;
        int status;
        std::string body;
    } cases[] = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello+extra", false,
         State::Done, 200, "hello"},
        {"lower-case names, bare LF", "HTTP/1.0 500 Oops\ncontent-length: 2\n\nok", false,
         State::Done, 500, "ok"},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n"
         "T: 1\r\n\r\n",
         false, State::Done, 200, "abcde"},
        {"body to the close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, State::Done, 200,
         "all of it"},
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No\r\n\r\n", false,
         State::Done, 204, ""},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", true, State::Failed, 0,
         ""},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", false, State::Failed, 0, ""},
        {"header over the limit", bigHeader, false, State::Failed, 0, ""},
        {"declared body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n",
         false, State::Failed, 0, ""},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         false, State::Failed, 0, ""},
        {"chunk over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n",
         false, State::Failed, 0, ""},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         State::Failed, 0, ""},
    };
    for (const auto& c : cases) {
        for (const size_t piece : {size_t(1), size_t(7), c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            tavex::HttpResponseReader reader(HttpClient::kMaxResponseBytes);
            for (size_t at = 0; at < c.bytes.size() && reader.state() == State::Reading;
                 at += piece)
                reader.feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
            if (c.closed) reader.finishAtClose();
            EXPECT_EQ(reader.state(), c.state) << reader.problem();
            EXPECT_LE(reader.headerBytes(), tavex::HttpResponseReader::kMaxHeaderBytes);
            if (c.state == State::Done) {
                EXPECT_EQ(reader.status(), c.status);
                EXPECT_EQ(reader.body(), c.body);
            } else {
                EXPECT_FALSE(reader.problem().empty());
            }
        }
    }
}

// An https service must prove itself against the system's authorities and name the host asked
// for: one whose certificate nobody vouches for (as anyone answering in its place would show),
// or one that is vouched for under another name, gets no request. The authorities come from
// SSL_CERT_FILE, as for the system's other TLS clients.
TEST(HttpClient, AnHttpsServiceMustProveItselfBeforeItGetsTheRequest) {
    tavexsim::PortalSim sim;
    std::string error;
    ASSERT_TRUE(sim.start(error)) << error;
    char folder[] = "/tmp/tavex-authorities-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string simAuthority = std::string(folder) + "/sim.pem";
    std::ofstream(simAuthority) << sim.certificatePem();
    const std::string otherAuthority = TAVEX_TLS_FIXTURES "/test-cert.pem";
    const struct {
        const char* name;
        std::string authorities;
        const char* host;
        bool reached;
    } cases[] = {
        {"vouched for", simAuthority, "127.0.0.1", true},
        {"nobody vouches for it", otherAuthority, "127.0.0.1", false},
        {"vouched for under another name", simAuthority, "localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("SSL_CERT_FILE", c.authorities.c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        sim.clearRecords();
        HttpClient client(loop().poster());
        ClientRecord rec;
        client.setDelegate(&rec.delegate);
        const std::string url =
            std::string("https://") + c.host + ":" + std::to_string(sim.ports().gatewayTls) + "/";
        ASSERT_TRUE(client.sendSinglePost(url, "{}"));
        ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
        EXPECT_FALSE(client.isRunning());
        loop().spinFor(100);
        size_t requests = 0;
        for (const auto& r : sim.records(Service::GatewayTls))
            if (!r.raw.empty()) ++requests;
        if (c.reached) {
            EXPECT_EQ(requests, 1u);
            EXPECT_EQ(rec.finished.size(), 1u);
        } else {
            EXPECT_EQ(requests, 0u);
            EXPECT_TRUE(rec.finished.empty());
            EXPECT_EQ(rec.failed.size(), 1u);
        }
    }
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(folder);
}

TEST(HttpClient, PostSendsTheBodyThenTheClosingDelimiterWithTheHeaders) {
    TinyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    int64_t now = 0x65A1B2C3;
    HttpClient client(loop().poster(), [&] { return now; });
    ClientRecord rec;
    client.setDelegate(&rec.delegate);
    // A POST right after creation uses the boundary of the creation time.
    now += 7;
    ASSERT_TRUE(client.sendSinglePost(server.url(), R"({"cmd":"x"})"));
    ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
    ASSERT_EQ(rec.finished, std::vector<std::string>{"ok"});
    // On the loop's thread, not the request's.
    EXPECT_EQ(rec.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string first = server.requests()[0];
    EXPECT_EQ(first.rfind("POST / HTTP/1.1\r\n", 0), 0u) << first;
    EXPECT_EQ(headerOf(first, "Host"), server.url().substr(7, server.url().size() - 8));
    EXPECT_EQ(headerOf(first, "Content-Type"),
              "multipart/form-data; boundary=--iosTvPalmHttpClient_65A1B2C3");
    EXPECT_EQ(headerOf(first, "Accept-Charset"), "UTF-8");
    EXPECT_EQ(bodyOf(first), R"({"cmd":"x"}----iosTvPalmHttpClient_65A1B2C3--)"
                             "\r\n");

    // The finish made a new boundary from the clock of then; an empty body is the closing
    // delimiter alone.
    ASSERT_TRUE(client.sendSinglePost(server.url(), std::string()));
    ASSERT_TRUE(
        spinUntil([&] { return server.requests().size() == 2 && rec.finished.size() == 2; }));
    EXPECT_EQ(bodyOf(server.requests()[1]), "----iosTvPalmHttpClient_65A1B2CA--\r\n");
    EXPECT_EQ(headerOf(server.requests()[1], "Content-Type"),
              "multipart/form-data; boundary=--iosTvPalmHttpClient_65A1B2CA");
}

TEST(HttpClient, AServerErrorWithABodyStillFinishes) {
    TinyServer server(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 11\r\n\r\n{\"ret\":\"9\"}");
    HttpClient client(loop().poster());
    ClientRecord rec;
    client.setDelegate(&rec.delegate);
    ASSERT_TRUE(client.sendSinglePost(server.url(), "{}"));
    ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
    EXPECT_EQ(rec.finished, std::vector<std::string>{R"({"ret":"9"})"});
    EXPECT_TRUE(rec.failed.empty());
    EXPECT_FALSE(client.isRunning());
}

TEST(HttpClient, ARefusedConnectionReportsTheLocalisedConnectionError) {
    HttpClient client(loop().poster());
    ClientRecord rec;
    client.setDelegate(&rec.delegate);
    ASSERT_TRUE(client.sendSinglePost(localUrl(closedPort()), "{}"));
    ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
    EXPECT_TRUE(rec.finished.empty());
    ASSERT_EQ(rec.failed.size(), 1u);
    EXPECT_EQ(rec.failed[0], "The service could not be reached.");
    EXPECT_EQ(rec.failed[0], tavex::L("CONNECTION_ERROR"));
    EXPECT_EQ(rec.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
}

TEST(HttpClient, AReplyPastTheLimitFailsTheRequest) {
    const std::string body(size_t(HttpClient::kMaxResponseBytes) + 1, 'x');
    TinyServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
    HttpClient client(loop().poster());
    ClientRecord rec;
    client.setDelegate(&rec.delegate);
    ASSERT_TRUE(client.sendSinglePost(server.url(), "{}"));
    ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
    EXPECT_TRUE(rec.finished.empty());
    EXPECT_EQ(rec.failed.size(), 1u);
    EXPECT_FALSE(client.isRunning());
}

TEST(HttpClient, ADelegateWithoutOperationsIsNotCalled) {
    TinyServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    HttpClient client(loop().poster());
    tavex::HttpClientDelegate empty;
    client.setDelegate(&empty);
    ASSERT_TRUE(client.sendSinglePost(server.url(), "{}"));
    EXPECT_TRUE(spinUntil([&] { return !client.isRunning(); }));
}

TEST(HttpClient, GetWritesTheParametersAsAQueryWithSpacesAsPlus) {
    TinyServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    HttpClient client(loop().poster());
    ClientRecord rec;
    client.setDelegate(&rec.delegate);
    using Params = HttpClient::Params;
    const struct {
        std::optional<Params> params;
        const char* requestLine;
    } cases[] = {
        {Params{{"b", "two words"}, {"a", "1"}}, "GET /v?b=two+words&a=1 HTTP/1.1"},
        {Params{}, "GET /v HTTP/1.1"},
        {std::nullopt, "GET /v HTTP/1.1"},
    };
    for (const auto& c : cases) {
        const size_t before = server.requests().size();
        ASSERT_TRUE(client.sendSingleGet(server.url("/v"), c.params));
        ASSERT_TRUE(
            spinUntil([&] { return server.requests().size() > before && !client.isRunning(); }));
        EXPECT_EQ(server.requests().back().rfind(std::string(c.requestLine) + "\r\n", 0), 0u)
            << server.requests().back();
    }
}

TEST(HttpClient, RefusesWhatIsNotAnHttpUrl) {
    HttpClient client(loop().poster());
    for (const char* url : {"", "not a url", "ftp://127.0.0.1/", "file:///etc/passwd", "http://"})
        EXPECT_FALSE(client.sendSinglePost(url, "{}")) << url;
    EXPECT_FALSE(client.sendSingleGet("mailto:x@example.com", std::nullopt));
    // Without a loop to hand the reply to, nothing is sent.
    HttpClient loopless(nullptr);
    EXPECT_FALSE(loopless.sendSinglePost("http://127.0.0.1:9/", "{}"));
}

TEST(HttpClient, FormPartsAreWrittenAsMultipartParts) {
    HttpClient client(loop().poster(), [] { return int64_t(0xABC); });
    EXPECT_EQ(client.buildPostParam("name", "value"),
              "----iosTvPalmHttpClient_ABC\r\n"
              "Content-Disposition: form-data; name=\"name\"\r\n\r\nvalue\r\n");
    EXPECT_EQ(
        client.buildFilePostParam("f", "image/png", std::string("\x00\x01\xff", 3), "a b.png"),
        std::string("----iosTvPalmHttpClient_ABC\r\n"
                    "Content-Disposition: form-data; name=\"f\"; filename=\"a b.png\"\r\n"
                    "Content-Transfer-Encoding: binary\r\n"
                    "Content-Type: image/png\r\n\r\n") +
            std::string("\x00\x01\xff", 3) + "\r\n");
}

TEST(PeerUrl, OnlyHttpAndHttpsWithAHostMayBeOpened) {
    const struct {
        const char* url;
        bool open;
    } cases[] = {
        {"http://127.0.0.1/tavex-1.0.5.tar.gz", true},
        {"https://downloads.example.com/tavex?v=2#notes", true},
        {"HTTPS://Example.COM/", true},
        {"http://[::1]:8080/x", true},
        {"file:///etc/passwd", false},
        {"FILE:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:?attach=/etc/passwd", false},
        {"smb://host/share", false},
        {"ftp://host/file", false},
        {"data:text/html,<script>", false},
        {"x-scheme-handler:whatever", false},
        {"http://", false},
        {"http:///path-without-host", false},
        {"//host/no-scheme", false},
        {"/relative/path", false},
        {"", false},
        {"http://user:secret@example.com/", false},
        {"http://exa mple.com/", false},
        {"http://example.com/\nLocation: x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tavex::mayOpenPeerUrl(c.url), c.open) << c.url;
}

// ---- MITJSON ---------------------------------------------------------------------------------

TEST(MITJSON, ReadsObjectsArraysAndBareStringsAndNothingElse) {
    Json::Value object(Json::objectValue);
    object["ret"] = "0";
    Json::Value array(Json::arrayValue);
    array.append(1);
    array.append("a");
    Json::Value twice(Json::objectValue);
    twice["a"] = 2;
    const struct {
        std::string bytes;
        std::optional<Json::Value> expected;
    } cases[] = {
        {R"({"ret":"0"})", object},
        {R"([1,"a"])", array},
        {R"("bare")", Json::Value("bare")},
        {R"("")", Json::Value("")},
        {R"({"a":1,"a":2})", twice},  // a name given twice: the later value
        {"", std::nullopt},
        {"5", std::nullopt},
        {"true", std::nullopt},
        {"<html>", std::nullopt},
        {R"({"ret":)", std::nullopt},
        {R"("a"] , ["b")", std::nullopt},  // the bracket retry must not accept two elements
        {"\"unterminated", std::nullopt},
        {"{\"a\":\"\xff\"}", std::nullopt},  // not UTF-8
        {std::string(2000, '['), std::nullopt},
        {std::string(5000, '[') + std::string(5000, ']'), std::nullopt},  // too deep to read
        {R"({"a":1} trailing)", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = MITJSON::objectWithJSONData(c.bytes);
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.bytes.substr(0, 40);
        if (got && c.expected) {
            EXPECT_EQ(*got, *c.expected) << c.bytes;
        }
    }
    EXPECT_FALSE(MITJSON::objectWithJSONString(std::nullopt));
}

// ---- the push exchange -----------------------------------------------------------------------

constexpr const char* kDeviceId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr const char* kToken = "3F2504E04F8911D39A0C0305E82C3301";

TEST(UpdateRequestOperator, TokenIsTheIdentifierWithoutHyphensIn32Characters) {
    const struct {
        std::optional<std::string> id;
        const char* token;
    } cases[] = {
        {std::string(kDeviceId), kToken},
        {std::string("3F2504E04F8911D39A0C0305E82C3301FFFF"), kToken},  // longer: cut
        {std::string("AB-CD"), "ABCD0000000000000000000000000000"},     // shorter: padded
        {std::string(), "00000000000000000000000000000000"},
        {std::nullopt, "00000000000000000000000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateRequestOperator::bit32TokenId(c.id), c.token);
}

// Records what the operator or the manager reports.
struct Outcome {
    int offers = 0, none = 0, ended = 0;
    std::optional<std::string> version, url, desc;
    bool force = false;
};

// A private temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        char path[] = "/tmp/tavex-update-test-XXXXXX";
        if (::mkdtemp(path)) path_ = path;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    bool isValid() const { return !path_.empty(); }
    std::string filePath(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class PushExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.start(error)) << error;
        sim.updateScenario([](tavexsim::Scenario& s) {
            s.push.accountId = UpdateManager::serviceAccountId();
            s.push.version = "2.10";
            s.push.packageUrl = "http://127.0.0.1/tavex-2.10.tar.gz";
            s.push.description = "Line one\nline <b>two</b>";
        });
        ASSERT_TRUE(dir.isValid());
    }
    UpdateRequestOperator::Config requestConfig() const {
        UpdateRequestOperator::Config c;
        c.serviceUrl = localUrl(sim.ports().push);
        c.accountId = UpdateManager::serviceAccountId();
        c.deviceId = kDeviceId;
        c.model = "TestBox 12";
        c.system = "12";
        c.appver = UpdateManager::appVersion();
        return c;
    }
    std::unique_ptr<UpdateManager> manager(bool companion = false) {
        UpdateManager::Config c;
        c.request = requestConfig();
        c.documentsDir = dir.filePath("Documents");
        if (!companion) c.companionInstalled = [] { return false; };
        auto m = std::make_unique<UpdateManager>(c, loop().poster());
        delegate.hasNewVersion = [this](const std::optional<std::string>& v,
                                        const std::optional<std::string>& u,
                                        const std::optional<std::string>& d, bool f) {
            ++outcome.offers;
            outcome.version = v;
            outcome.url = u;
            outcome.desc = d;
            outcome.force = f;
        };
        delegate.noNewVersion = [this] { ++outcome.none; };
        delegate.checkEnded = [this] { ++outcome.ended; };
        m->setDelegate(&delegate);
        return m;
    }
    // Runs one exchange to its end.
    void check(UpdateManager& m) {
        const int before = outcome.ended;
        m.startRequest();
        ASSERT_TRUE(spinUntil([&] { return outcome.ended > before; }));
    }

    tavexsim::PortalSim sim;
    TempDir dir;
    tavex::UpdateManagerDelegate delegate;
    Outcome outcome;
};

TEST_F(PushExchange, BothRequestsReachTheServiceExactlyAsWritten) {
    sim.updateScenario([](tavexsim::Scenario& s) { s.push.challenge = "5e1f\"c\\hal"; });
    auto m = manager();
    check(*m);
    ASSERT_EQ(outcome.offers, 1);
    EXPECT_EQ(outcome.version, "2.10");
    EXPECT_EQ(outcome.url, "http://127.0.0.1/tavex-2.10.tar.gz");
    EXPECT_EQ(outcome.desc, "Line one\nline <b>two</b>");
    EXPECT_FALSE(outcome.force);

    const auto records = sim.records(Service::Push);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.verdict, "ok") << r.raw;
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/");
        EXPECT_EQ(r.header("Accept-Charset"), "UTF-8");
        const std::string boundary = r.field("boundary").value_or("");
        EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
        EXPECT_EQ(boundary.rfind("--iosTvPalmHttpClient_", 0), 0u) << boundary;
    }
    const std::string b1 = records[0].field("boundary").value_or("");
    EXPECT_EQ(records[0].body, "{\"cmd\":\"getclientchanllenge\"}--" + b1 + "--\r\n");

    // The check code from the challenge exactly as sent (quote and backslash included).
    const std::string checkcode =
        md5(std::string(kToken) + "5e1f\"c\\hal" + md5("7c1e0d9a3b5f42e68a0c9d7b1e3f5a20"));
    const std::string appid = md5(UpdateManager::serviceAccountId());
    const std::string b2 = records[1].field("boundary").value_or("");
    EXPECT_EQ(records[1].body,
              "{\"body\":{\"appid\":\"" + appid + "\",\"appver\":\"" + UpdateManager::appVersion() +
                  "\",\"checkcode\":\"" + checkcode +
                  "\",\"model\":\"TestBox 12\",\"system\":\"12\"},\"cmd\":\"register\","
                  "\"tokenid\":\"" +
                  kToken + "\"}--" + b2 + "--\r\n");
    EXPECT_EQ(m->requestOperator().stage(), UpdateRequestOperator::WaitingForRegistration);
}

// What the registration writes of texts that need escaping or are not ASCII: JSON escapes
// where JSON wants them, UTF-8 as it is.
TEST(UpdateRequestOperator, TheRegistrationEscapesWhatJsonWantsAndKeepsUtf8) {
    UpdateRequestOperator::Config c;
    c.accountId = "4310275968";
    c.deviceId = kDeviceId;
    c.model = "Mod\"el\\ \xc3\xa9\t1";
    c.system = "12";
    c.appver = "1.0";
    UpdateRequestOperator op(c, loop().poster());
    const std::string body = op.registrationBody("ch");
    EXPECT_NE(body.find(R"("model":"Mod\"el\\ )"
                        "\xc3\xa9"
                        R"(\t1")"),
              std::string::npos)
        << body;
    const auto parsed = MITJSON::objectWithJSONData(body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["body"]["model"].asString(), c.model);
}

TEST_F(PushExchange, AnUnusableChallengeOrRegistrationEndsTheExchangeWithoutAnOffer) {
    auto m = manager();
    const struct {
        const char* challengeRet;
        const char* registerRet;
        size_t requests;
    } cases[] = {{"1", "0", 1}, {"0", "7", 2}};
    for (const auto& c : cases) {
        sim.clearRecords();
        sim.updateScenario([&](tavexsim::Scenario& s) {
            s.push.challengeRet = c.challengeRet;
            s.push.registerRet = c.registerRet;
        });
        outcome = {};
        check(*m);
        EXPECT_EQ(outcome.offers, 0);
        EXPECT_EQ(outcome.none, 0);
        // No second request after a refused challenge, even later.
        loop().spinFor(50);
        EXPECT_EQ(sim.records(Service::Push).size(), c.requests) << c.challengeRet;
    }
}

TEST_F(PushExchange, AFailedConnectionEndsTheExchangeSilently) {
    UpdateManager::Config c;
    c.request = requestConfig();
    c.request.serviceUrl = localUrl(closedPort());
    c.documentsDir = dir.filePath("Documents");
    UpdateManager m(c, loop().poster());
    tavex::UpdateManagerDelegate d;
    int ended = 0, offers = 0;
    d.checkEnded = [&] { ++ended; };
    d.hasNewVersion = [&](auto&&...) { ++offers; };
    m.setDelegate(&d);
    m.startRequest();
    ASSERT_TRUE(spinUntil([&] { return ended > 0; }));
    EXPECT_EQ(offers, 0);
}

// Replies the handlers are given directly: nothing may crash, and only a reply of the agreed
// form gives an offer (texts where texts belong).
TEST(UpdateRequestOperatorReplies, OnlyTheAgreedFormGivesAnOffer) {
    UpdateRequestOperator::Config c;
    c.serviceUrl = "http://127.0.0.1:9/";  // never reached: nothing is sent
    UpdateRequestOperator op(c, loop().poster());
    tavex::UpdateRequestOperatorDelegate d;
    Outcome o;
    d.hasNewVersion = [&](const std::optional<std::string>& v, const std::optional<std::string>& u,
                          const std::optional<std::string>& desc, bool f) {
        ++o.offers;
        o.version = v;
        o.url = u;
        o.desc = desc;
        o.force = f;
    };
    d.ended = [&] { ++o.ended; };
    op.setDelegate(&d);
    const struct {
        const char* reply;
        int offers;
        bool force;
        bool hasVersion;
    } cases[] = {
        {R"({"ret":"0","body":{"applastver":"2.0","apppkgurl":"u","isforceupgrade":"1"}})", 1, true,
         true},
        {R"({"ret":"0","body":{"applastver":"2.0","isforceupgrade":"0"}})", 1, false, true},
        {R"({"ret":"0","body":{"applastver":"2.0"}})", 1, false, true},
        {R"({"ret":"0","body":{"applastver":2.0,"isforceupgrade":1}})", 1, false, false},
        {R"({"ret":"0","body":{}})", 1, false, false},
        {R"({"ret":0,"body":{"applastver":"2.0"}})", 0, false, false},
        {R"({"ret":"1","body":{"applastver":"2.0"}})", 0, false, false},
        {R"({"ret":"0","body":"2.0"})", 0, false, false},
        {R"({"ret":"0"})", 0, false, false},
        {R"([{"ret":"0","body":{}}])", 0, false, false},
        {R"("0")", 0, false, false},
        {"not json", 0, false, false},
        {"", 0, false, false},
    };
    for (const auto& c : cases) {
        o = {};
        op.handleRegistTokenId(MITJSON::objectWithJSONData(c.reply));
        EXPECT_EQ(o.offers, c.offers) << c.reply;
        EXPECT_EQ(o.ended, 1 - c.offers) << c.reply;
        if (o.offers) {
            EXPECT_EQ(o.force, c.force) << c.reply;
            EXPECT_EQ(o.version.has_value(), c.hasVersion) << c.reply;
        }
    }
    // Challenge replies: only {"ret":"0","chanllenge":"<text>"} leads on (to a queued
    // registration, which a cancel drops); the others end the exchange.
    for (const char* reply : {R"({"ret":"0"})", R"({"ret":0,"chanllenge":"x"})",
                              R"({"ret":"0","chanllenge":5})", "[]", "null"}) {
        o = {};
        op.handleGetChallenge(MITJSON::objectWithJSONData(reply));
        EXPECT_EQ(o.ended, 1) << reply;
    }
    op.handleGetChallenge(MITJSON::objectWithJSONData(R"({"ret":"0","chanllenge":"x"})"));
    op.cancel();
    loop().spinFor(50);
    EXPECT_FALSE(op.httpClient().isRunning());
}

// ---- the manager: ignored versions and the companion application -----------------------------

TEST_F(PushExchange, AnIgnoredVersionIsNotOfferedAnd2Point1IsNot2Point10) {
    auto m = manager();
    std::string error;
    ASSERT_TRUE(m->setUpdateVersionInfoBanned("2.1", &error)) << error;
    EXPECT_TRUE(m->isBanned("2.1"));
    EXPECT_FALSE(m->isBanned("2.10"));
    EXPECT_FALSE(m->isBanned("2"));
    check(*m);
    EXPECT_EQ(outcome.offers, 1);  // 2.10 is offered

    ASSERT_TRUE(m->setUpdateVersionInfoBanned("2.10", &error));
    outcome = {};
    check(*m);
    EXPECT_EQ(outcome.offers, 0);
    EXPECT_EQ(outcome.none, 1);

    // An XML property list with a dictionary of version -> true, private to the user.
    const std::string path = m->updateVersionInfoPath();
    EXPECT_EQ(path, dir.filePath("Documents/UpdateVersion/UpdateVersionInfo.plist"));
    const std::string xml = testutil::readFile(path);
    EXPECT_NE(xml.find("<dict>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<key>2.1</key>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<key>2.10</key>"), std::string::npos) << xml;
    size_t trues = 0;
    for (size_t at = xml.find("<true/>"); at != std::string::npos; at = xml.find("<true/>", at + 1))
        ++trues;
    EXPECT_EQ(trues, 2u) << xml;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PushExchange, ADamagedIgnoredVersionsFileIsReadAsEmptyAndKeptAsideOnTheNextWrite) {
    auto m = manager();
    const std::string path = m->updateVersionInfoPath();
    const struct {
        const char* name;
        std::string bytes;
    } damaged[] = {
        {"garbage", std::string("\x00\x01not a plist", 13)},
        {"array root",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>2.10</string>"
         "</array></plist>"},
        {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>2.10</key><tr"},
    };
    for (const auto& d : damaged) {
        std::error_code ignored;
        fs::remove(path + ".unreadable", ignored);
        writeBytes(path, d.bytes);
        EXPECT_FALSE(m->isBanned("2.10")) << d.name;
        outcome = {};
        check(*m);
        EXPECT_EQ(outcome.offers, 1) << d.name;

        tavex::takeFileNotices();
        std::string error;
        ASSERT_TRUE(m->setUpdateVersionInfoBanned("3.0", &error)) << d.name;
        ASSERT_TRUE(fs::exists(path + ".unreadable")) << d.name;
        EXPECT_EQ(testutil::readFile(path + ".unreadable"), d.bytes) << d.name;
        EXPECT_EQ(tavex::takeFileNotices().size(), 1u) << d.name;
        EXPECT_TRUE(m->isBanned("3.0")) << d.name;
    }
}

TEST_F(PushExchange, AFailedWriteOfTheIgnoredVersionsIsReported) {
    auto m = manager();
    // A file where the folder belongs: nothing can be written there, even by root.
    const std::string folder = dir.filePath("Documents/UpdateVersion");
    fs::remove_all(folder);
    fs::create_directories(dir.filePath("Documents"));
    writeBytes(folder, "");
    std::string error;
    EXPECT_FALSE(m->setUpdateVersionInfoBanned("2.10", &error));
    EXPECT_NE(error.find(folder), std::string::npos) << error;
    EXPECT_FALSE(m->isBanned("2.10"));
}

// The companion application claims its scheme in the private desktop configuration main() set
// up: with it installed nothing is offered.
TEST_F(PushExchange, NothingIsOfferedWhileTheCompanionApplicationIsInstalled) {
    if (!testutil::opensLibraries()) GTEST_SKIP() << "a static build asks no desktop";
    EXPECT_TRUE(tavex::canOpenUrlScheme(UpdateManager::kMirelUrl));
    auto m = manager(/*companion from the desktop*/ true);
    EXPECT_TRUE(m->isInstallMirel());
    check(*m);
    EXPECT_EQ(outcome.offers, 0);
    EXPECT_EQ(outcome.none, 1);
}

// ---- the scheme probe ------------------------------------------------------------------------

// Handlers come from the private desktop configuration that main() sets up before GIO starts.
TEST(UrlSchemeProbe, AnswersFromTheDesktopsSchemeHandlers) {
    if (!testutil::opensLibraries()) GTEST_SKIP() << "a static build asks no desktop";
    const struct {
        const char* url;
        bool expected;
    } cases[] = {
        {"tavextest://x", true},
        {"tavextest:", true},
        {"TavexTest://upper-case/scheme", true},
        {"Mirel://tavex", true},
        {"nosuchscheme-tavex://x", false},
        {"", false},
        {"not a url", false},
        {"tavextest", false},
        {"://x", false},
        {"1tavextest://x", false},
        {"tavex test://x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tavex::canOpenUrlScheme(c.url), c.expected) << c.url;
}

bool writeText(const std::string& path, const char* text) {
    std::error_code ignored;
    fs::create_directories(fs::path(path).parent_path(), ignored);
    std::ofstream file(path, std::ios::binary);
    file << text;
    return bool(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
    // GIO reads the desktop's handler tables once, on first use: the private ones must be in
    // place before anything runs. Nothing of the machine's own configuration is seen.
    TempDir desktop;
    if (!desktop.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 2;
    }
    const std::string data = desktop.filePath("data");
    const std::string config = desktop.filePath("config");
    const bool written =
        writeText(data + "/applications/tavextest-handler.desktop",
                  "[Desktop Entry]\nType=Application\nName=Test handler\nExec=true %u\n"
                  "NoDisplay=true\nMimeType=x-scheme-handler/tavextest;\n") &&
        writeText(data + "/applications/mirel-companion.desktop",
                  "[Desktop Entry]\nType=Application\nName=Companion\nExec=true %u\n"
                  "NoDisplay=true\nMimeType=x-scheme-handler/mirel;\n") &&
        writeText(config + "/mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/tavextest=tavextest-handler.desktop\n"
                  "x-scheme-handler/mirel=mirel-companion.desktop\n");
    if (!written) {
        std::fprintf(stderr, "cannot write the private desktop configuration\n");
        return 2;
    }
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", desktop.filePath("no-system-data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", desktop.filePath("no-system-config").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "", 1);

    tavex::setLanguage(tavex::Language::English);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
