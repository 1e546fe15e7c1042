#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "sslSocket.h"
#include "tcpSocket.h"
#include "udpSocket.h"

using namespace testutil;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class OpenTcp : public tcpSocket {
  public:
    int fdValue() const { return fd; }
};

// Every time limit is measured with this clock; read between two monotonic readings it must lie
// between them. The wall clock (milliseconds since 1970) would be decades away.
TEST(Deadlines, MeasuredOnTheMonotonicClock) {
    auto monotonicMs = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                     static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    };
    for (int i = 0; i < 3; ++i) {
        uint32_t before = monotonicMs();
        uint32_t reading = tavex::millisecondClock();
        uint32_t after = monotonicMs();
        EXPECT_LE(reading - before, after - before);  // modulo 2^32, as the limits compute
    }
}

TEST(TcpSocket, RefusedConnectFailsAtOnce) {
    unsigned short port = 0;
    int l = listenLoopback(port);
    ::close(l);  // the port is now closed: the connect is refused
    OpenTcp s;
    auto t0 = Clock::now();
    EXPECT_EQ(s.connect("127.0.0.1", port), -1);
    EXPECT_LT(secondsSince(t0), 1.0);
    EXPECT_EQ(s.fdValue(), -1);
    EXPECT_EQ(s.lastError(), "Connection refused");
}

TEST(TcpSocket, UnansweredConnectGivesUpAfterItsLimit) {
    // A listener that never accepts, with its backlog filled, leaves new handshakes unanswered.
    unsigned short port = 0;
    int l = listenLoopback(port, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    pause(100);
    OpenTcp s;
    auto t0 = Clock::now();
    EXPECT_EQ(s.connect("127.0.0.1", port), -1);
    double took = secondsSince(t0);
    EXPECT_GE(took, 2.5);
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(s.fdValue(), -1);
    EXPECT_EQ(s.lastError(), "timed out after 3000 ms");
    for (int f : fillers) ::close(f);
    ::close(l);
}

TEST(TcpSocket, ResolvesNamesAndRejectsBadHosts) {
    LoopbackServer server([](int fd) { readFor(fd, 200, 1000); });
    tcpSocket s;
    EXPECT_EQ(s.connect("localhost", server.port()), 1);
    EXPECT_EQ(s.lastError(), "");
    s.close();
    EXPECT_EQ(s.connect(std::string("127.0.0.1\0x", 11), server.port()), -1);
    EXPECT_EQ(s.lastError(), "no usable host name");
    EXPECT_EQ(s.connect("127.0.0.1", 0), -1);
    EXPECT_EQ(s.lastError(), "no usable port");
    EXPECT_EQ(s.connect("127.0.0.1", 70000), -1);
}

// A second connect on an open transport must end the first connection, not leak it.
TEST(TcpSocket, ConnectingAgainClosesTheFirstConnection) {
    bool firstSawTheEnd = false;
    {
        LoopbackServer first([&](int fd) {
            pollfd p{fd, POLLIN, 0};
            char c;
            firstSawTheEnd = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &c, 1, 0) == 0;
        });
        LoopbackServer second([](int fd) { readFor(fd, 200, 1000); });
        tcpSocket s;
        ASSERT_EQ(s.connect("127.0.0.1", first.port()), 1);
        ASSERT_EQ(s.connect("127.0.0.1", second.port()), 1);
    }
    EXPECT_TRUE(firstSawTheEnd);
}

TEST(TcpSocket, ReceiveHonoursWaitAllAndTimeouts) {
    LoopbackServer server([](int fd) {
        sendAll(fd, "abc");
        pause(200);
        sendAll(fd, "defgh");
        pause(1500);  // silence: the next receive times out with nothing
        readFor(fd, 100, 500);
    });
    tcpSocket s;
    ASSERT_EQ(s.connect("127.0.0.1", server.port()), 1);
    char buf[16] = {};
    // wait-all false: the first piece alone.
    EXPECT_EQ(s.receive(buf, sizeof buf, false, 1000), 3);
    // wait-all true: until the capacity is full.
    EXPECT_EQ(s.receive(buf, 5, true, 1000), 5);
    EXPECT_EQ(std::string(buf, 5), "defgh");
    // A silent peer: 0, not -1.
    EXPECT_EQ(s.receive(buf, sizeof buf, true, 500), 0);
    EXPECT_EQ(s.lastError(), "timed out after 500 ms");
    EXPECT_EQ(s.receive(buf, sizeof buf, false, 300), 0);
}

TEST(TcpSocket, PeerClosingBeforeSendingIsAnError) {
    LoopbackServer server([](int) {});
    tcpSocket s;
    ASSERT_EQ(s.connect("127.0.0.1", server.port()), 1);
    char buf[8];
    EXPECT_EQ(s.receive(buf, sizeof buf, false, 2000), -1);
    EXPECT_EQ(s.lastError(), "the peer closed the connection");
    EXPECT_EQ(s.close(), 1);
    EXPECT_EQ(s.close(), 1);
    EXPECT_EQ(s.receive(buf, sizeof buf, false, 10), -1);
    EXPECT_EQ(s.lastError(), "not connected");
}

TEST(TcpSocket, SendsWholeMessage) {
    std::string got;
    std::string message(200000, 'x');
    {
        LoopbackServer server([&](int fd) { got = readFor(fd, 500); });
        tcpSocket s;
        ASSERT_EQ(s.connect("127.0.0.1", server.port()), 1);
        EXPECT_EQ(s.send(message.data(), static_cast<unsigned>(message.size()), 3000),
                  static_cast<int>(message.size()));
        s.close();
    }
    EXPECT_EQ(got.size(), message.size());
}

TEST(UdpSocket, SendsInPiecesAndReceivesOneDatagram) {
    unsigned short port = 0;
    int u = testutil::bindLoopbackUdp(port);
    ASSERT_GE(u, 0);

    udpSocket s;
    EXPECT_EQ(s.connect("localhost", port), -1);  // names are not looked up
    EXPECT_EQ(s.lastError(), "not a dotted-quad address and port");
    ASSERT_EQ(s.connect("127.0.0.1", port), 1);
    EXPECT_EQ(s.send("", 0, 3000), 1);
    std::string msg(2500, 'q');
    EXPECT_EQ(s.send(msg.data(), 2500, 3000), 1);
    std::vector<ssize_t> sizes;
    sockaddr_in from{};
    char buf[4096];
    for (int i = 0; i < 3; ++i) {
        socklen_t fl = sizeof from;
        sizes.push_back(::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl));
    }
    EXPECT_EQ(sizes, (std::vector<ssize_t>{1000, 1000, 500}));

    // Answer with 68 bytes; a 48-byte read takes the first 48.
    std::string answer(68, 'a');
    ::sendto(u, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    EXPECT_EQ(s.receive(buf, 48, 3000), 48);
    // Nothing more: time-out is -1.
    EXPECT_EQ(s.receive(buf, 48, 200), -1);
    EXPECT_EQ(s.lastError(), "timed out after 200 ms");
    EXPECT_EQ(s.close(), 1);
    EXPECT_EQ(s.close(), 1);
    ::close(u);

    // Nothing listens there any more: the refusal ends the wait as an error, not a time-out.
    ASSERT_EQ(s.connect("127.0.0.1", port), 1);
    EXPECT_EQ(s.send("?", 1, 3000), 1);
    EXPECT_EQ(s.receive(buf, 48, 3000), -1);
    EXPECT_EQ(s.lastError(), tavex::systemErrorText(ECONNREFUSED));
}

TEST(UdpSocket, ACancelDescriptorEndsTheWaitForAnAnswer) {
    // A peer that never answers, and a wait far longer than the test may take.
    unsigned short port = 0;
    int silent = testutil::bindLoopbackUdp(port);
    ASSERT_GE(silent, 0);
    int cancel[2];
    ASSERT_EQ(::pipe(cancel), 0);

    udpSocket s;
    s.setCancelFd(cancel[0]);
    ASSERT_EQ(s.connect("127.0.0.1", port), 1);
    ASSERT_EQ(s.send("?", 1, 3000), 1);
    char buf[48];
    // Raised while the receive waits, then already raised when the next one begins.
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(::write(cancel[1], "x", 1), 1);
    });
    EXPECT_EQ(s.receive(buf, sizeof buf, 600000), -1);
    raiser.join();
    EXPECT_EQ(s.lastError(), "cancelled");
    EXPECT_EQ(s.receive(buf, sizeof buf, 600000), -1);
    EXPECT_EQ(s.lastError(), "cancelled");
    s.close();
    ::close(cancel[0]);
    ::close(cancel[1]);
    ::close(silent);
}

// A TLS server on the test's own certificate, run on its own thread.
class TlsServer {
  public:
    enum class Mode {
        Echo,
        SilentAfterAccept,
        SilentAfterHandshake,
        // After the handshake, writes kTrickledAnswer as one record whose bytes go out one every
        // kTrickleMs on the socket.
        TrickleAfterHandshake,
    };
    static constexpr const char* kTrickledAnswer = "a trickled answer";
    static constexpr int kTrickleMs = 150;

    explicit TlsServer(Mode mode, int maxMinor = MBEDTLS_SSL_MINOR_VERSION_3)
        : mode_(mode), maxMinor_(maxMinor) {
        listenFd_ = listenLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~TlsServer() {
        thread_.join();
        ::close(listenFd_);
    }
    unsigned short port() const { return port_; }
    std::string received;

  private:
    void run() {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return;
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        if (mode_ == Mode::SilentAfterAccept) {
            readFor(fd, 8000, 8000);  // take the client hello, answer nothing
            ::close(fd);
            return;
        }
        mbedtls_x509_crt cert;
        mbedtls_pk_context key;
        mbedtls_entropy_context entropy;
        mbedtls_ctr_drbg_context drbg;
        mbedtls_ssl_config conf;
        mbedtls_ssl_context ssl;
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
        bool ok =
            mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
            mbedtls_x509_crt_parse_file(&cert, TAVEX_FIXTURES "/tls/test-cert.pem") == 0 &&
            mbedtls_pk_parse_keyfile(&key, TAVEX_FIXTURES "/tls/test-key.pem", nullptr) == 0 &&
            mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) == 0;
        if (ok) {
            mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
            mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3,
                                         MBEDTLS_SSL_MINOR_VERSION_1);
            mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, maxMinor_);
            ok = mbedtls_ssl_conf_own_cert(&conf, &cert, &key) == 0 &&
                 mbedtls_ssl_setup(&ssl, &conf) == 0;
        }
        struct Peer {
            int fd;
            bool trickle;
        } peer{fd, false};
        if (ok) {
            mbedtls_ssl_set_bio(
                &ssl, &peer,
                [](void* c, const unsigned char* b, size_t n) -> int {
                    auto* p = static_cast<Peer*>(c);
                    if (!p->trickle) return static_cast<int>(::send(p->fd, b, n, MSG_NOSIGNAL));
                    // One byte, then a pause that ends early when the client has gone.
                    if (::send(p->fd, b, 1, MSG_NOSIGNAL) != 1) return MBEDTLS_ERR_NET_SEND_FAILED;
                    pollfd q{p->fd, POLLIN, 0};
                    if (::poll(&q, 1, kTrickleMs) == 1) {
                        char c2;
                        if (::recv(p->fd, &c2, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                            return MBEDTLS_ERR_NET_SEND_FAILED;
                    }
                    return 1;
                },
                [](void* c, unsigned char* b, size_t n) -> int {
                    const int peerFd = static_cast<Peer*>(c)->fd;
                    pollfd q{peerFd, POLLIN, 0};
                    if (::poll(&q, 1, 5000) != 1) return MBEDTLS_ERR_SSL_TIMEOUT;
                    return static_cast<int>(::recv(peerFd, b, n, 0));
                },
                nullptr);
            ok = mbedtls_ssl_handshake(&ssl) == 0;
        }
        if (ok && mode_ == Mode::Echo) {
            // Collect what the client sent (it may come as several records), then echo it.
            unsigned char buf[256];
            for (;;) {
                int n = mbedtls_ssl_read(&ssl, buf, sizeof buf);
                if (n <= 0) break;
                received.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
                pollfd q{fd, POLLIN, 0};
                if (mbedtls_ssl_get_bytes_avail(&ssl) == 0 && ::poll(&q, 1, 300) != 1) break;
            }
            mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(received.data()),
                              received.size());
            readFor(fd, 500, 2000);
        } else if (ok && mode_ == Mode::TrickleAfterHandshake) {
            peer.trickle = true;
            const std::string answer = kTrickledAnswer;
            mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(answer.data()),
                              answer.size());
        } else if (ok) {
            readFor(fd, 3000, 3000);
        }
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&cert);
        ::close(fd);
    }

    Mode mode_;
    int maxMinor_;
    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

TEST(SslSocket, HandshakeSendAndReceiveWithSelfSignedCertificate) {
    TlsServer server(TlsServer::Mode::Echo);
    sslSocket s;
    ASSERT_EQ(s.connect("127.0.0.1", server.port()), 1);
    EXPECT_EQ(s.send("hello gateway", 13, 3000), 13);
    char buf[64] = {};
    EXPECT_EQ(s.receive(buf, sizeof buf, false, 3000), 13);
    EXPECT_STREQ(buf, "hello gateway");
    EXPECT_EQ(s.close(), 1);
    EXPECT_EQ(s.close(), 1);
}

TEST(SslSocket, SpeaksToAGatewayLimitedToTls10) {
    TlsServer server(TlsServer::Mode::Echo, MBEDTLS_SSL_MINOR_VERSION_1);
    sslSocket s;
    ASSERT_EQ(s.connect("127.0.0.1", server.port()), 1);
    EXPECT_EQ(s.send("old", 3, 3000), 3);
    // TLS 1.0 splits CBC records (1/n-1), so one answer may take several reads.
    char buf[8] = {};
    int have = 0;
    for (int i = 0; i < 4 && have < 3; ++i) {
        int n = s.receive(buf + have, sizeof buf - 1 - have, false, 3000);
        ASSERT_GT(n, 0);
        have += n;
    }
    EXPECT_STREQ(buf, "old");
}

// The extensions of a ClientHello record (type -> data); empty when it is not one.
std::map<unsigned, std::string> helloExtensions(const std::string& record) {
    std::map<unsigned, std::string> out;
    auto u8 = [&](size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(record[at]));
    };
    auto u16 = [&](size_t at) { return u8(at) << 8 | u8(at + 1); };
    // Record header (5), handshake header (4), version (2), random (32).
    size_t at = 5 + 4 + 2 + 32;
    if (record.size() < at + 1 || u8(0) != 22 || u8(5) != 1) return out;
    at += 1 + u8(at);  // session id
    if (record.size() < at + 2) return out;
    at += 2 + u16(at);  // cipher suites
    if (record.size() < at + 1) return out;
    at += 1 + u8(at);  // compression methods
    if (record.size() < at + 2) return out;
    const size_t end = std::min(record.size(), at + 2 + u16(at));
    at += 2;
    while (at + 4 <= end) {
        const unsigned type = u16(at), length = u16(at + 2);
        if (at + 4 + length > end) break;
        out[type] = record.substr(at + 4, length);
        at += 4 + length;
    }
    return out;
}

std::vector<unsigned> pairsOf(const std::string& list) {
    std::vector<unsigned> out;
    for (size_t i = 2; i + 1 < list.size(); i += 2)
        out.push_back(static_cast<unsigned>(static_cast<unsigned char>(list[i])) << 8 |
                      static_cast<unsigned char>(list[i + 1]));
    return out;
}

// The gateway takes the first group of the client's list that it knows: the cheap ones lead,
// and the larger curves of old gateways are still offered after them.
TEST(SslSocket, OffersTheFastGroupsFirstAndKeepsTheOthers) {
    std::string hello;
    {
        LoopbackServer server([&](int fd) { hello = readFor(fd, 300, 3000); });
        sslSocket s;
        EXPECT_EQ(s.connect("127.0.0.1", server.port()), -1);  // the server hangs up
    }
    const auto ext = helloExtensions(hello);
    ASSERT_TRUE(ext.count(10)) << "no supported_groups extension";
    const std::vector<unsigned> groups = pairsOf(ext.at(10));
    ASSERT_GE(groups.size(), 3u);
    EXPECT_EQ(groups[0], 0x001du);                                        // x25519
    EXPECT_EQ(groups[1], 0x0017u);                                        // secp256r1
    for (unsigned older : {0x0018u, 0x0019u, 0x001au, 0x001bu, 0x001cu})  // P-384, P-521, BP
        EXPECT_NE(std::find(groups.begin(), groups.end(), older), groups.end()) << older;

    ASSERT_TRUE(ext.count(13)) << "no signature_algorithms extension";
    const std::vector<unsigned> algorithms = pairsOf(ext.at(13));
    ASSERT_FALSE(algorithms.empty());
    EXPECT_EQ(algorithms[0] >> 8, 4u);  // SHA-256 first
    for (unsigned hash : {5u, 6u}) {    // SHA-384 and SHA-512 still offered
        EXPECT_TRUE(std::any_of(algorithms.begin(), algorithms.end(), [&](unsigned a) {
            return a >> 8 == hash;
        })) << hash;
    }
}

TEST(SslSocket, SilentPeersEndWithinTheLimits) {
    {
        TlsServer server(TlsServer::Mode::SilentAfterAccept);
        sslSocket s;
        auto t0 = Clock::now();
        EXPECT_EQ(s.connect("127.0.0.1", server.port()), -1);
        EXPECT_LT(secondsSince(t0), sslSocket::kHandshakeLimitMs / 1000.0 + 2);
        EXPECT_FALSE(s.isConnected());
        EXPECT_TRUE(s.failedInHandshake());
        EXPECT_NE(s.lastError().find("timed out"), std::string::npos) << s.lastError();
    }
    {
        // Takes the client's hello and hangs up: the handshake fails with the library's text.
        LoopbackServer server([](int fd) { readFor(fd, 300, 2000); });
        sslSocket s;
        EXPECT_EQ(s.connect("127.0.0.1", server.port()), -1);
        EXPECT_TRUE(s.failedInHandshake());
        EXPECT_EQ(s.lastError(), sslSocket::tlsErrorText(MBEDTLS_ERR_SSL_CONN_EOF));
    }
    {
        TlsServer server(TlsServer::Mode::SilentAfterHandshake);
        sslSocket s;
        ASSERT_EQ(s.connect("127.0.0.1", server.port()), 1);
        char buf[16];
        EXPECT_EQ(s.receive(buf, sizeof buf, false, 500), 0);
    }
}

// A peer that answers the client's hello with the header of a 16 KiB handshake record and then
// sends one byte of it every 200 ms: some 55 minutes for the whole record.
void trickleHandshakeRecord(int fd) {
    readFor(fd, 300, 2000);  // the client's hello
    sendAll(fd, std::string("\x16\x03\x03\x40\x00", 5));
    for (int i = 0; i < 16384; ++i) {
        if (::send(fd, "", 1, MSG_NOSIGNAL) != 1) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) == 1) return;  // the client closed: stop
    }
}

// Every wait of a step, and of the operation around it, comes from one deadline: a peer that
// keeps a record open by sending a byte now and then gets no more time than a silent one.
TEST(SslSocket, ATrickledRecordEndsAtTheStepsLimitOrTheOperationsDeadline) {
    struct Case {
        const char* name;
        unsigned operationMs;  // 0: no operation deadline
        double boundSeconds;
        const char* error;
    };
    const Case cases[] = {
        {"the handshake's own limit", 0, sslSocket::kHandshakeLimitMs / 1000.0 + 3,
         "timed out after 5000 ms"},
        {"the operation's deadline", 1200, 4.0, tavex::kOperationOutOfTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(trickleHandshakeRecord);
        sslSocket s;
        if (c.operationMs) s.setDeadline(tavex::Deadline::in(c.operationMs));
        auto t0 = Clock::now();
        EXPECT_EQ(s.connect("127.0.0.1", server.port()), -1);
        EXPECT_LT(secondsSince(t0), c.boundSeconds);
        EXPECT_TRUE(s.failedInHandshake());
        EXPECT_EQ(s.lastError(), c.error);
    }
    {
        // An answer record trickled after the handshake: each receive ends at its own limit with
        // nothing, and what came so far is kept, so the record is whole once its last byte is in.
        TlsServer server(TlsServer::Mode::TrickleAfterHandshake);
        sslSocket s;
        ASSERT_EQ(s.connect("127.0.0.1", server.port()), 1);
        char buf[64] = {};
        auto t0 = Clock::now();
        EXPECT_EQ(s.receive(buf, sizeof buf - 1, false, 400), 0);
        EXPECT_LT(secondsSince(t0), 3.0);  // the whole record takes some seven seconds
        EXPECT_EQ(s.lastError(), "timed out after 400 ms");
        int n = 0;
        for (int i = 0; i < 200 && n == 0; ++i) n = s.receive(buf, sizeof buf - 1, false, 400);
        EXPECT_STREQ(buf, TlsServer::kTrickledAnswer);
    }
}

TEST(Transports, EveryWaitEndsByTheOperationsDeadline) {
    // A plain peer that sends a byte every 100 ms and never stops.
    auto trickler = [](int fd) {
        for (int i = 0; i < 600; ++i) {
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) return;
        }
    };
    {
        LoopbackServer server(trickler);
        tcpSocket s;
        ASSERT_EQ(s.connect("127.0.0.1", server.port()), 1);
        s.setDeadline(tavex::Deadline::in(700));
        char buf[1000];
        auto t0 = Clock::now();
        // Wait-all for far more than comes within the deadline, with a generous own limit.
        const int got = s.receive(buf, sizeof buf, true, 30000);
        EXPECT_LT(secondsSince(t0), 4.0);
        EXPECT_GT(got, 0);
        EXPECT_LT(got, static_cast<int>(sizeof buf));
        // Once it has passed, nothing more is begun.
        EXPECT_EQ(s.connect("127.0.0.1", server.port()), -1);
        EXPECT_EQ(s.lastError(), tavex::kOperationOutOfTime);
    }
    {
        unsigned short port = 0;
        int silent = testutil::bindLoopbackUdp(port);
        ASSERT_GE(silent, 0);
        udpSocket u;
        ASSERT_EQ(u.connect("127.0.0.1", port), 1);
        u.setDeadline(tavex::Deadline::in(300));
        char buf[48];
        auto t0 = Clock::now();
        EXPECT_EQ(u.receive(buf, sizeof buf, 30000), -1);
        EXPECT_LT(secondsSince(t0), 4.0);
        EXPECT_EQ(u.lastError(), tavex::kOperationOutOfTime);
        ::close(silent);
    }
}

TEST(SslSocket, RefusedAndNeverConnected) {
    unsigned short port = 0;
    ::close(listenLoopback(port));
    sslSocket s;
    EXPECT_EQ(s.close(), 1);  // never connected: closes nothing
    EXPECT_EQ(s.connect("127.0.0.1", port), -1);
    EXPECT_FALSE(s.failedInHandshake());
    EXPECT_EQ(s.lastError(), "Connection refused");
    char buf[4];
    EXPECT_EQ(s.send("x", 1, 100), -1);
    EXPECT_EQ(s.receive(buf, 4, false, 100), -1);
}

}  // namespace
