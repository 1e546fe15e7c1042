// The version check's support services: the HTTP client against a tiny loopback server (the
// exact bytes it sends, a 500 with a body, a refused connection, the boundary), the JSON helper,
// the push exchange against the simulator's push service (what it received, byte for byte), and
// the manager's filter: the ignored-versions file and the companion application, which is
// registered in a private desktop configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "HttpClient.h"
#include "HttpResponseReader.h"
#include "Localization.h"
#include "MITJSON.h"
#include "PeerUrl.h"
#include "PortalSim.h"
#include "PrivateFiles.h"
#include "QtStringTables.h"
#include "QtTestSupport.h"
#include "TestSupport.h"
#include "UpdateManager.h"
#include "UpdateRequestOperator.h"
#include "UrlSchemeProbe.h"

using tavex::HttpClient;
using tavex::MITJSON;
using tavex::UpdateManager;
using tavex::UpdateRequestOperator;
using tavexsim::Service;

namespace {

using testutil::spinUntil;

// One HTTP server on 127.0.0.1 that keeps each request's bytes and answers with `reply`.
class TinyServer {
  public:
    explicit TinyServer(QByteArray reply) : reply_(std::move(reply)) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                auto* buffer = new QByteArray;
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    *buffer += s->readAll();
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0) return;
                    qsizetype length = 0;
                    for (const QByteArray& line : buffer->left(end).split('\n'))
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    if (buffer->size() < end + 4 + length) return;
                    requests << *buffer;
                    buffer->clear();
                    s->write(reply_);
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, [s, buffer] {
                    delete buffer;
                    s->deleteLater();
                });
            }
        });
    }
    QString url(const QString& path = "/") const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
    }
    quint16 port() const { return server_.serverPort(); }

    QList<QByteArray> requests;

  private:
    QTcpServer server_;
    QByteArray reply_;
};

QByteArray headerOf(const QByteArray& request, const QByteArray& name) {
    const QByteArray head = request.left(request.indexOf("\r\n\r\n"));
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QByteArray bodyOf(const QByteArray& request) {
    return request.mid(request.indexOf("\r\n\r\n") + 4);
}

// Records what an HttpClient tells its delegate.
struct ClientRecord {
    tavex::HttpClientDelegate delegate;
    QList<QByteArray> finished;
    QStringList failed;
    ClientRecord() {
        delegate.requestFinish = [this](const QByteArray& b) { finished << b; };
        delegate.requestFail = [this](const QString& m) { failed << m; };
    }
    bool done() const { return !finished.isEmpty() || !failed.isEmpty(); }
};

QString md5(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// ---- HttpClient ------------------------------------------------------------------------------

TEST(HttpClient, BoundaryIsTheLow32BitsOfTheSecondsInUpperCaseHex) {
    const struct {
        qint64 seconds;
        const char* boundary;
    } cases[] = {
        {0, "--iosTvPalmHttpClient_0"},
        {10, "--iosTvPalmHttpClient_A"},
        {0x65A1B2C3, "--iosTvPalmHttpClient_65A1B2C3"},
        {0xFFFFFFFFLL, "--iosTvPalmHttpClient_FFFFFFFF"},
        {0x100000005LL, "--iosTvPalmHttpClient_5"},  // past 2106: the low 32 bits only
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpClient::boundaryFor(c.seconds), QLatin1String(c.boundary)) << c.seconds;
}

TEST(HttpClient, APeerThatTricklesItsReplyIsCutOffAtTheLimit) {
    // Headers at once, then one byte every 50 ms: Qt's transfer timeout alone never fires.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTimer drip;
    QPointer<QTcpSocket> peer;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [&] {
            peer->readAll();
            if (drip.isActive()) return;
            peer->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            drip.start(50);
        });
    });
    QObject::connect(&drip, &QTimer::timeout, [&] {
        if (peer) peer->write("x");
    });
    HttpClient client;
    ClientRecord record;
    client.setDelegate(&record.delegate);
    client.setTimeLimitMs(400);
    ASSERT_TRUE(client.sendSinglePost(
        QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()), "{}"));
    ASSERT_TRUE(spinUntil([&] { return record.done(); }, 5000));
    EXPECT_TRUE(record.finished.isEmpty());
    ASSERT_EQ(record.failed.size(), 1);
    EXPECT_FALSE(client.isRunning());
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
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port_); }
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
        HttpClient client;
        ClientRecord rec;
        client.setDelegate(&rec.delegate);
        if (c.limitMs) client.setTimeLimitMs(c.limitMs);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.sendSinglePost(service.url(), "{}"));
        // Well within the 15 s limit: the size limits end the floods first.
        ASSERT_TRUE(spinUntil([&] { return rec.done(); }, 10000));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_TRUE(rec.finished.isEmpty());
        EXPECT_EQ(rec.failed.size(), 1);
        EXPECT_FALSE(client.isRunning());
        EXPECT_TRUE(spinUntil([&] { return service.sawClose.load(); }, 5000));
        // What the peer got out: the client's limits and the socket buffers, nothing more.
        EXPECT_LT(service.sent.load(), 32LL << 20);
    }
}

TEST(HttpResponseReader, ReadsEachFramingInAnyPiecesAndRefusesWhatIsOverItsLimits) {
    using State = tavex::HttpResponseReader::State;
    const QByteArray bigHeader = "HTTP/1.1 200 OK\r\nX: " + QByteArray(20000, 'h') + "\r\n\r\n";
    const struct {
        const char* name;
        QByteArray bytes;
        bool closed;  // the peer closes after the bytes
        State state;
        int status;
        QByteArray body;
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
        for (const qsizetype piece : {qsizetype(1), qsizetype(7), c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            tavex::HttpResponseReader reader(HttpClient::kMaxResponseBytes);
            for (qsizetype at = 0; at < c.bytes.size() && reader.state() == State::Reading;
                 at += piece)
                reader.feed(c.bytes.constData() + at, std::min(piece, c.bytes.size() - at));
            if (c.closed) reader.finishAtClose();
            EXPECT_EQ(reader.state(), c.state) << reader.problem().toStdString();
            EXPECT_LE(reader.headerBytes(), tavex::HttpResponseReader::kMaxHeaderBytes);
            if (c.state == State::Done) {
                EXPECT_EQ(reader.status(), c.status);
                EXPECT_EQ(reader.body(), c.body);
            } else {
                EXPECT_FALSE(reader.problem().isEmpty());
            }
        }
    }
}

// An https service must prove itself against the system's authorities: one whose certificate
// nobody vouches for (as anyone answering in its place would show) gets no request.
TEST(HttpClient, AnHttpsServiceThatCannotProveItselfGetsNoRequest) {
    QFile certFile(TAVEX_TLS_FIXTURES "/test-cert.pem"),
        keyFile(TAVEX_TLS_FIXTURES "/test-key.pem");
    ASSERT_TRUE(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(certFile.readAll()));
    const QByteArray keyPem = keyFile.readAll();
    QSslKey key(keyPem, QSsl::Ec);
    if (key.isNull()) key = QSslKey(keyPem, QSsl::Rsa);
    ASSERT_FALSE(key.isNull());
    tls.setPrivateKey(key);
    QSslServer server;
    server.setSslConfiguration(tls);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, [&] {
        while (QTcpSocket* s = server.nextPendingConnection())
            QObject::connect(s, &QTcpSocket::readyRead, [&, s] { received += s->readAll(); });
    });
    HttpClient client;
    ClientRecord rec;
    client.setDelegate(&rec.delegate);
    ASSERT_TRUE(client.sendSinglePost(
        QStringLiteral("https://127.0.0.1:%1/").arg(server.serverPort()), "{}"));
    ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
    spinUntil([] { return false; }, 100);
    EXPECT_TRUE(rec.finished.isEmpty());
    EXPECT_EQ(rec.failed.size(), 1);
    EXPECT_TRUE(received.isEmpty()) << received.constData();
    EXPECT_FALSE(client.isRunning());
}

TEST(HttpClient, PostSendsTheBodyThenTheClosingDelimiterWithTheHeaders) {
    TinyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    qint64 now = 0x65A1B2C3;
    HttpClient client(nullptr, [&] { return now; });
    ClientRecord rec;
    client.setDelegate(&rec.delegate);
    // A POST right after creation uses the boundary of the creation time.
    now += 7;
    ASSERT_TRUE(client.sendSinglePost(server.url(), R"({"cmd":"x"})"));
    ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
    ASSERT_EQ(rec.finished, QList<QByteArray>{"ok"});
    ASSERT_EQ(server.requests.size(), 1);
    const QByteArray& first = server.requests[0];
    EXPECT_TRUE(first.startsWith("POST / HTTP/1.1\r\n")) << first.constData();
    EXPECT_EQ(headerOf(first, "Content-Type"),
              "multipart/form-data; boundary=--iosTvPalmHttpClient_65A1B2C3");
    EXPECT_EQ(headerOf(first, "Accept-Charset"), "UTF-8");
    EXPECT_EQ(bodyOf(first), R"({"cmd":"x"}----iosTvPalmHttpClient_65A1B2C3--)"
                             "\r\n");

    // The finish made a new boundary from the clock of then; an empty body is the closing
    // delimiter alone.
    ASSERT_TRUE(client.sendSinglePost(server.url(), QByteArray()));
    ASSERT_TRUE(spinUntil([&] { return server.requests.size() == 2 && rec.finished.size() == 2; }));
    EXPECT_EQ(bodyOf(server.requests[1]), "----iosTvPalmHttpClient_65A1B2CA--\r\n");
    EXPECT_EQ(headerOf(server.requests[1], "Content-Type"),
              "multipart/form-data; boundary=--iosTvPalmHttpClient_65A1B2CA");
}

TEST(HttpClient, AServerErrorWithABodyStillFinishes) {
    TinyServer server(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 11\r\n\r\n{\"ret\":\"9\"}");
    HttpClient client;
    ClientRecord rec;
    client.setDelegate(&rec.delegate);
    ASSERT_TRUE(client.sendSinglePost(server.url(), "{}"));
    ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
    EXPECT_EQ(rec.finished, QList<QByteArray>{R"({"ret":"9"})"});
    EXPECT_TRUE(rec.failed.isEmpty());
    EXPECT_FALSE(client.isRunning());
}

TEST(HttpClient, ARefusedConnectionReportsTheLocalisedConnectionError) {
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    HttpClient client;
    ClientRecord rec;
    client.setDelegate(&rec.delegate);
    ASSERT_TRUE(
        client.sendSinglePost(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort), "{}"));
    ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
    EXPECT_TRUE(rec.finished.isEmpty());
    ASSERT_EQ(rec.failed.size(), 1);
    EXPECT_EQ(rec.failed[0], QStringLiteral("The service could not be reached."));
    EXPECT_EQ(rec.failed[0], QString::fromStdString(tavex::L("CONNECTION_ERROR")));
}

TEST(HttpClient, AReplyPastTheLimitFailsTheRequest) {
    const QByteArray body(HttpClient::kMaxResponseBytes + 1, 'x');
    TinyServer server("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\n\r\n" + body);
    HttpClient client;
    ClientRecord rec;
    client.setDelegate(&rec.delegate);
    ASSERT_TRUE(client.sendSinglePost(server.url(), "{}"));
    ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
    EXPECT_TRUE(rec.finished.isEmpty());
    EXPECT_EQ(rec.failed.size(), 1);
    EXPECT_FALSE(client.isRunning());
}

TEST(HttpClient, ADelegateWithoutOperationsIsNotCalled) {
    TinyServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    HttpClient client;
    tavex::HttpClientDelegate empty;
    client.setDelegate(&empty);
    ASSERT_TRUE(client.sendSinglePost(server.url(), "{}"));
    EXPECT_TRUE(spinUntil([&] { return !client.isRunning(); }));
}

TEST(HttpClient, GetWritesTheParametersAsAQueryWithSpacesAsPlus) {
    TinyServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    HttpClient client;
    ClientRecord rec;
    client.setDelegate(&rec.delegate);
    using Params = QList<QPair<QString, QString>>;
    const struct {
        std::optional<Params> params;
        const char* requestLine;
    } cases[] = {
        {Params{{"b", "two words"}, {"a", "1"}}, "GET /v?b=two+words&a=1 HTTP/1.1"},
        {Params{}, "GET /v HTTP/1.1"},
        {std::nullopt, "GET /v HTTP/1.1"},
    };
    for (const auto& c : cases) {
        const qsizetype before = server.requests.size();
        ASSERT_TRUE(client.sendSingleGet(server.url("/v"), c.params));
        ASSERT_TRUE(
            spinUntil([&] { return server.requests.size() > before && !client.isRunning(); }));
        EXPECT_TRUE(server.requests.last().startsWith(QByteArray(c.requestLine) + "\r\n"))
            << server.requests.last().constData();
    }
}

TEST(HttpClient, RefusesWhatIsNotAnHttpUrl) {
    HttpClient client;
    for (const char* url : {"", "not a url", "ftp://127.0.0.1/", "file:///etc/passwd", "http://"})
        EXPECT_FALSE(client.sendSinglePost(QString::fromLatin1(url), "{}")) << url;
    EXPECT_FALSE(client.sendSingleGet(QStringLiteral("mailto:x@example.com"), std::nullopt));
}

TEST(HttpClient, FormPartsAreWrittenAsMultipartParts) {
    HttpClient client(nullptr, [] { return qint64(0xABC); });
    EXPECT_EQ(client.buildPostParam("name", "value"),
              "----iosTvPalmHttpClient_ABC\r\n"
              "Content-Disposition: form-data; name=\"name\"\r\n\r\nvalue\r\n");
    EXPECT_EQ(client.buildFilePostParam("f", "image/png", QByteArray("\x00\x01\xff", 3), "a b.png"),
              QByteArray("----iosTvPalmHttpClient_ABC\r\n"
                         "Content-Disposition: form-data; name=\"f\"; filename=\"a b.png\"\r\n"
                         "Content-Transfer-Encoding: binary\r\n"
                         "Content-Type: image/png\r\n\r\n") +
                  QByteArray("\x00\x01\xff", 3) + "\r\n");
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
    const struct {
        QByteArray bytes;
        std::optional<QJsonValue> expected;
    } cases[] = {
        {R"({"ret":"0"})", QJsonValue(QJsonObject{{"ret", "0"}})},
        {R"([1,"a"])", QJsonValue(QJsonArray{1, "a"})},
        {R"("bare")", QJsonValue(QStringLiteral("bare"))},
        {R"("")", QJsonValue(QString())},
        {"", std::nullopt},
        {"5", std::nullopt},
        {"true", std::nullopt},
        {"<html>", std::nullopt},
        {R"({"ret":)", std::nullopt},
        {R"("a"] , ["b")", std::nullopt},  // the bracket retry must not accept two elements
        {"\"unterminated", std::nullopt},
        {"{\"a\":\"\xff\"}", std::nullopt},  // not UTF-8
        {QByteArray(2000, '['), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = MITJSON::objectWithJSONData(c.bytes);
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.bytes.left(40).constData();
        if (got && c.expected) {
            EXPECT_EQ(*got, *c.expected) << c.bytes.constData();
        }
    }
    EXPECT_FALSE(MITJSON::objectWithJSONString(std::nullopt));
}

// ---- the push exchange -----------------------------------------------------------------------

constexpr const char* kDeviceId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr const char* kToken = "3F2504E04F8911D39A0C0305E82C3301";

TEST(UpdateRequestOperator, TokenIsTheIdentifierWithoutHyphensIn32Characters) {
    const struct {
        std::optional<QString> id;
        const char* token;
    } cases[] = {
        {QString::fromLatin1(kDeviceId), kToken},
        {QStringLiteral("3F2504E04F8911D39A0C0305E82C3301FFFF"), kToken},  // longer: cut
        {QStringLiteral("AB-CD"), "ABCD0000000000000000000000000000"},     // shorter: padded
        {QString(), "00000000000000000000000000000000"},
        {std::nullopt, "00000000000000000000000000000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateRequestOperator::bit32TokenId(c.id), QLatin1String(c.token));
}

// Records what the operator or the manager reports.
struct Outcome {
    int offers = 0, none = 0, ended = 0;
    std::optional<QString> version, url, desc;
    bool force = false;
};

class PushExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.start(error)) << error;
        sim.updateScenario([](tavexsim::Scenario& s) {
            s.push.accountId = UpdateManager::serviceAccountId().toStdString();
            s.push.version = "2.10";
            s.push.packageUrl = "http://127.0.0.1/tavex-2.10.tar.gz";
            s.push.description = "Line one\nline <b>two</b>";
        });
        ASSERT_TRUE(dir.isValid());
    }
    UpdateRequestOperator::Config requestConfig() const {
        UpdateRequestOperator::Config c;
        c.serviceUrl = QStringLiteral("http://127.0.0.1:%1/").arg(sim.ports().push);
        c.accountId = UpdateManager::serviceAccountId();
        c.deviceId = QString::fromLatin1(kDeviceId);
        c.model = QStringLiteral("TestBox 12");
        c.system = QStringLiteral("12");
        c.appver = UpdateManager::appVersion();
        return c;
    }
    std::unique_ptr<UpdateManager> manager(bool companion = false) {
        UpdateManager::Config c;
        c.request = requestConfig();
        c.documentsDir = dir.filePath("Documents");
        if (!companion) c.companionInstalled = [] { return false; };
        auto m = std::make_unique<UpdateManager>(c);
        delegate.hasNewVersion = [this](const std::optional<QString>& v,
                                        const std::optional<QString>& u,
                                        const std::optional<QString>& d, bool f) {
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
    QTemporaryDir dir;
    tavex::UpdateManagerDelegate delegate;
    Outcome outcome;
};

TEST_F(PushExchange, BothRequestsReachTheServiceExactlyAsWritten) {
    sim.updateScenario([](tavexsim::Scenario& s) { s.push.challenge = "5e1f\"c\\hal"; });
    auto m = manager();
    check(*m);
    ASSERT_EQ(outcome.offers, 1);
    EXPECT_EQ(outcome.version, QStringLiteral("2.10"));
    EXPECT_EQ(outcome.url, QStringLiteral("http://127.0.0.1/tavex-2.10.tar.gz"));
    EXPECT_EQ(outcome.desc, QStringLiteral("Line one\nline <b>two</b>"));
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
    const QString checkcode = md5(QByteArray(kToken) + "5e1f\"c\\hal" +
                                  md5("7c1e0d9a3b5f42e68a0c9d7b1e3f5a20").toLatin1());
    const std::string appid = md5(UpdateManager::serviceAccountId().toLatin1()).toStdString();
    const std::string b2 = records[1].field("boundary").value_or("");
    EXPECT_EQ(records[1].body,
              "{\"body\":{\"appid\":\"" + appid + "\",\"appver\":\"" +
                  UpdateManager::appVersion().toStdString() + "\",\"checkcode\":\"" +
                  checkcode.toStdString() +
                  "\",\"model\":\"TestBox 12\",\"system\":\"12\"},\"cmd\":\"register\","
                  "\"tokenid\":\"" +
                  kToken + "\"}--" + b2 + "--\r\n");
    EXPECT_EQ(m->requestOperator().stage(), UpdateRequestOperator::WaitingForRegistration);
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
        spinUntil([] { return false; }, 50);
        EXPECT_EQ(sim.records(Service::Push).size(), c.requests) << c.challengeRet;
    }
}

TEST_F(PushExchange, AFailedConnectionEndsTheExchangeSilently) {
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    UpdateManager::Config c;
    c.request = requestConfig();
    c.request.serviceUrl = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort);
    c.documentsDir = dir.filePath("Documents");
    UpdateManager m(c);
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
    c.serviceUrl = QStringLiteral("http://127.0.0.1:9/");  // never reached: nothing is sent
    UpdateRequestOperator op(c);
    tavex::UpdateRequestOperatorDelegate d;
    Outcome o;
    d.hasNewVersion = [&](const std::optional<QString>& v, const std::optional<QString>& u,
                          const std::optional<QString>& desc, bool f) {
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
}

// ---- the manager: ignored versions and the companion application -----------------------------

TEST_F(PushExchange, AnIgnoredVersionIsNotOfferedAnd2Point1IsNot2Point10) {
    auto m = manager();
    QString error;
    ASSERT_TRUE(m->setUpdateVersionInfoBanned(QStringLiteral("2.1"), &error))
        << error.toStdString();
    EXPECT_TRUE(m->isBanned(QStringLiteral("2.1")));
    EXPECT_FALSE(m->isBanned(QStringLiteral("2.10")));
    EXPECT_FALSE(m->isBanned(QStringLiteral("2")));
    check(*m);
    EXPECT_EQ(outcome.offers, 1);  // 2.10 is offered

    ASSERT_TRUE(m->setUpdateVersionInfoBanned(QStringLiteral("2.10"), &error));
    outcome = {};
    check(*m);
    EXPECT_EQ(outcome.offers, 0);
    EXPECT_EQ(outcome.none, 1);

    // An XML property list with a dictionary of version -> true, private to the user.
    const QString path = m->updateVersionInfoPath();
    EXPECT_EQ(path, dir.filePath("Documents/UpdateVersion/UpdateVersionInfo.plist"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray xml = f.readAll();
    EXPECT_TRUE(xml.contains("<dict>")) << xml.constData();
    EXPECT_TRUE(xml.contains("<key>2.1</key>")) << xml.constData();
    EXPECT_TRUE(xml.contains("<key>2.10</key>")) << xml.constData();
    EXPECT_EQ(xml.count("<true/>"), 2) << xml.constData();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PushExchange, ADamagedIgnoredVersionsFileIsReadAsEmptyAndKeptAsideOnTheNextWrite) {
    auto m = manager();
    const QString path = m->updateVersionInfoPath();
    const struct {
        const char* name;
        QByteArray bytes;
    } damaged[] = {
        {"garbage", "\x00\x01not a plist"},
        {"array root",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>2.10</string>"
         "</array></plist>"},
        {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>2.10</key><tr"},
    };
    for (const auto& d : damaged) {
        QFile::remove(path + ".unreadable");
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(d.bytes);
        }
        EXPECT_FALSE(m->isBanned(QStringLiteral("2.10"))) << d.name;
        outcome = {};
        check(*m);
        EXPECT_EQ(outcome.offers, 1) << d.name;

        tavex::takeFileNotices();
        QString error;
        ASSERT_TRUE(m->setUpdateVersionInfoBanned(QStringLiteral("3.0"), &error)) << d.name;
        QFile aside(path + ".unreadable");
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly)) << d.name;
        EXPECT_EQ(aside.readAll(), d.bytes) << d.name;
        EXPECT_EQ(tavex::takeFileNotices().size(), 1) << d.name;
        EXPECT_TRUE(m->isBanned(QStringLiteral("3.0"))) << d.name;
    }
}

TEST_F(PushExchange, AFailedWriteOfTheIgnoredVersionsIsReported) {
    auto m = manager();
    // A file where the folder belongs: nothing can be written there, even by root.
    const QString folder = dir.filePath("Documents/UpdateVersion");
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(dir.filePath("Documents")));
    {
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    QString error;
    EXPECT_FALSE(m->setUpdateVersionInfoBanned(QStringLiteral("2.10"), &error));
    EXPECT_TRUE(error.contains(folder)) << error.toStdString();
    EXPECT_FALSE(m->isBanned(QStringLiteral("2.10")));
}

// The companion application claims its scheme in the private desktop configuration main() set
// up: with it installed nothing is offered.
TEST_F(PushExchange, NothingIsOfferedWhileTheCompanionApplicationIsInstalled) {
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

bool writeText(const QString& path, const char* text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == qint64(std::strlen(text));
}

}  // namespace

int main(int argc, char** argv) {
    // GIO reads the desktop's handler tables once, on first use: the private ones must be in
    // place before anything runs. Nothing of the machine's own configuration is seen.
    QTemporaryDir desktop;
    if (!desktop.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 2;
    }
    const QString data = desktop.filePath(QStringLiteral("data"));
    const QString config = desktop.filePath(QStringLiteral("config"));
    const bool written =
        writeText(data + QStringLiteral("/applications/tavextest-handler.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Test handler\nExec=true %u\n"
                  "NoDisplay=true\nMimeType=x-scheme-handler/tavextest;\n") &&
        writeText(data + QStringLiteral("/applications/mirel-companion.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Companion\nExec=true %u\n"
                  "NoDisplay=true\nMimeType=x-scheme-handler/mirel;\n") &&
        writeText(config + QStringLiteral("/mimeapps.list"),
                  "[Default Applications]\nx-scheme-handler/tavextest=tavextest-handler.desktop\n"
                  "x-scheme-handler/mirel=mirel-companion.desktop\n");
    if (!written) {
        std::fprintf(stderr, "cannot write the private desktop configuration\n");
        return 2;
    }
    qputenv("XDG_DATA_HOME", data.toUtf8());
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    qputenv("XDG_DATA_DIRS", desktop.filePath(QStringLiteral("no-system-data")).toUtf8());
    qputenv("XDG_CONFIG_DIRS", desktop.filePath(QStringLiteral("no-system-config")).toUtf8());
    qputenv("XDG_CURRENT_DESKTOP", "");

    QCoreApplication::setApplicationName(QStringLiteral("tavex"));
    QCoreApplication app(argc, argv);
    tavex::installTranslations(app, QLocale(QLocale::English));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
