// Misbehaving listeners do what they say, and never keep the simulator from stopping.
#include <gtest/gtest.h>

#include <memory>

#include "PortalSim.h"
#include "SimChecks.h"
#include "SimTestClient.h"

using namespace tavexsim;
using simtest::bodyOf;
using simtest::get;

namespace {

// Each test starts with a running simulator that has the single account alice/secret. A 3000 ms
// hold limit bounds how long hostile modes keep a connection, and a 2 ms trickle delay keeps the
// byte-by-byte tests short.
class HostileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SimConfig c;
        c.accounts = {{"alice", "secret", {}}};
        c.scenario.holdLimitMs = 3000;
        c.scenario.trickleDelayMs = 2;
        sim = std::make_unique<PortalSim>(c);
        std::string error;
        ASSERT_TRUE(sim->start(error)) << error;
    }
    // Changes the modes on the running simulator. `serve` copies the scenario once per connection,
    // so only connections accepted after this call see the new modes.
    void hostile(HostileMode gatewayMode, HostileMode tlsMode = HostileMode::None) {
        sim->updateScenario([&](Scenario& s) {
            s.gatewayHostile = gatewayMode;
            s.tlsHostile = tlsMode;
        });
    }
    // Opens a plain gateway connection and sends a GET for "/" without reading anything, so that
    // the test decides how to read.
    int gatewayConnection() {
        int fd = simtest::connectLoopback(sim->ports().gateway);
        simtest::sendAll(fd, get("/", "127.0.0.1"));
        return fd;
    }
    // Builds a login POST for the TLS gateway. The Uip header is computed by SimChecks::loginUip
    // from the body, Date and Time, so all three must stay consistent. Content-Length follows the
    // body's size.
    std::string login() {
        std::string body =
            "DDDDD=alice&upass=secret&m1=A&0MKKey=8704929174&ssid=s"
            "&ver=1.0.4.201309161.I.M.A";
        std::string date = "2013-09-16 08:05:09", time = "1379318709";
        return "POST / HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\nDate: " + date +
               "\r\nTime: " + time + "\r\nUip: " + SimChecks::loginUip(body, date, time) +
               "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nHost: " + sim->gatewayAddress() + "\r\nUser-Agent: Tavex-HttpClient\r\n\r\n" +
               body;
    }
    // Waits up to 5 s for at least one record of the service and returns the answer of the newest
    // one. It returns "" after a failed expectation when no record exists.
    std::string answerOf(Service s) {
        EXPECT_TRUE(sim->waitForRecords(s, 1, std::chrono::seconds(5)));
        auto r = sim->records(s);
        return r.empty() ? "" : r.back().answer;
    }
    std::unique_ptr<PortalSim> sim;
};

}  // namespace

// In Silent mode `serve` reads and parses the request, records "held silent" and then writes
// nothing until the hold limit.
TEST_F(HostileTest, SilentGatewayReadsAndNeverAnswers) {
    hostile(HostileMode::Silent);
    int fd = gatewayConnection();
    auto r = simtest::readUntilClosed(fd, 5000, 300);
    ::close(fd);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(answerOf(Service::Gateway), "held silent");
    EXPECT_EQ(sim->records(Service::Gateway).back().path, "/");
}

// `deliver` rewrites the Content-Length value to hostileContentLength, which this test expects to
// default to 1000000. It sends the real short body and then waits for the client to close.
TEST_F(HostileTest, HugeContentLengthDeclaresMoreThanItSends) {
    hostile(HostileMode::HugeContentLength);
    int fd = gatewayConnection();
    auto r = simtest::readUntilClosed(fd, 5000, 300);
    ::close(fd);
    EXPECT_TRUE(r.timedOut);  // the connection stays open after the short body
    EXPECT_NE(r.bytes.find("\r\nContent-Length: 1000000\r\n"), std::string::npos);
    EXPECT_NE(bodyOf(r.bytes).find("<!--TavexWebLoginID_0.htm-->"), std::string::npos);
    // A body this short proves that only the real page came, not the declared amount.
    EXPECT_LT(bodyOf(r.bytes).size(), 2000u);
}

// A zero interval sends filler header lines as fast as the client takes them, so reading 200000
// bytes stays quick.
TEST_F(HostileTest, EndlessHeaderNeverEnds) {
    hostile(HostileMode::EndlessHeader);
    sim->updateScenario([](Scenario& s) { s.hostileIntervalMs = 0; });
    int fd = gatewayConnection();
    auto r = simtest::readUntilClosed(fd, 20000, 0, 200000);
    ::close(fd);
    EXPECT_GE(r.bytes.size(), 200000u);
    // The status line comes first, and the missing blank line shows that the header never ended.
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(r.bytes.find("\r\n\r\n"), std::string::npos);
}

// The first exchange, still in the default mode, gives the reference bytes that the trickled
// answer must match exactly.
TEST_F(HostileTest, TrickleSendsTheWholeAnswerByteByByte) {
    std::string whole = simtest::httpExchange(sim->ports().gateway, get("/", "127.0.0.1")).bytes;
    hostile(HostileMode::Trickle);
    auto r = simtest::httpExchange(sim->ports().gateway, get("/", "127.0.0.1"), 20000);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, whole);
    // Many separate arrivals, not one: the bytes came apart.
    EXPECT_GT(r.pieces, static_cast<int>(whole.size() / 4));
}

// The received bytes must be a strict prefix of the normal answer: the head plus half of the body,
// cut off by a reset instead of an orderly close.
TEST_F(HostileTest, ResetCutsTheBodyInHalf) {
    std::string whole = simtest::httpExchange(sim->ports().gateway, get("/", "127.0.0.1")).bytes;
    hostile(HostileMode::ResetMidBody);
    auto r = simtest::httpExchange(sim->ports().gateway, get("/", "127.0.0.1"), 5000);
    EXPECT_TRUE(r.reset);
    EXPECT_FALSE(r.closed);
    EXPECT_LT(bodyOf(r.bytes).size(), bodyOf(whole).size());
    EXPECT_EQ(r.bytes, whole.substr(0, r.bytes.size()));
}

// With TLS Silent, `serve` never starts a handshake, so the client's 500 ms connect attempt fails
// in the handshake. The record carries a fixed answer.
TEST_F(HostileTest, TlsPeerAcceptsAndStaysSilent) {
    hostile(HostileMode::None, HostileMode::Silent);
    simtest::TlsClient client;
    EXPECT_FALSE(client.connect(sim->ports().gatewayTls, 500));
    EXPECT_NE(client.error().find("handshake"), std::string::npos) << client.error();
    EXPECT_EQ(answerOf(Service::GatewayTls), "held silent: no TLS handshake");
    // The plain listener is not affected.
    EXPECT_NE(
        simtest::httpExchange(sim->ports().gateway, get("/", "127.0.0.1")).bytes.find("200 OK"),
        std::string::npos);
}

// Each single-byte write goes through the TLS connection separately, so the full login page
// arrives in many pieces. In the second block, the reset comes before the marked part of the page.
TEST_F(HostileTest, TlsAnswersCanTrickleOrBreakOff) {
    hostile(HostileMode::None, HostileMode::Trickle);
    {
        simtest::TlsClient client;
        ASSERT_TRUE(client.connect(sim->ports().gatewayTls)) << client.error();
        client.write(login());
        auto r = client.readAll();
        EXPECT_NE(r.bytes.find("<!--TavexWebLoginID_3.htm-->"), std::string::npos);
        EXPECT_GT(r.pieces, 50);
    }
    hostile(HostileMode::None, HostileMode::ResetMidBody);
    {
        simtest::TlsClient client;
        ASSERT_TRUE(client.connect(sim->ports().gatewayTls)) << client.error();
        client.write(login());
        auto r = client.readAll();
        EXPECT_TRUE(r.reset);
        EXPECT_EQ(r.bytes.find("<!--TavexWebLoginID_3.htm-->"), std::string::npos);
    }
    // The newest record is the reset one; describe() appended "reset after N of M body bytes" to
    // its answer.
    EXPECT_NE(answerOf(Service::GatewayTls).find("(hostile: reset after "), std::string::npos);
}

// A 600000 ms hold would keep these connections for ten minutes. `stop` must still return quickly,
// because every worker's connection watches `stop_`.
TEST_F(HostileTest, StopReturnsPromptlyWhileConnectionsAreHeld) {
    hostile(HostileMode::Silent, HostileMode::Silent);
    sim->updateScenario([](Scenario& s) { s.holdLimitMs = 600000; });
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) fds.push_back(gatewayConnection());
    fds.push_back(simtest::connectLoopback(sim->ports().gatewayTls));
    // The records show that each connection has reached its worker's held state before `stop` is
    // called.
    ASSERT_TRUE(sim->waitForRecords(Service::GatewayTls, 1, std::chrono::seconds(5)));
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 4, std::chrono::seconds(5)));
    auto before = std::chrono::steady_clock::now();
    sim->stop();
    // A generous bound: only a hang fails this.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    for (int fd : fds) ::close(fd);
}

// Restarts with room for a single connection. The first connection is held silent, and `accept`
// closes the second one without starting a worker.
TEST_F(HostileTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    sim->stop();
    SimConfig c;
    c.maxConnections = 1;
    c.scenario.gatewayHostile = HostileMode::Silent;
    c.scenario.holdLimitMs = 5000;
    sim = std::make_unique<PortalSim>(c);
    std::string error;
    ASSERT_TRUE(sim->start(error)) << error;
    int held = gatewayConnection();
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 1, std::chrono::seconds(5)));
    auto r = simtest::httpExchange(sim->ports().gateway, get("/", "127.0.0.1"), 5000);
    // Either outcome counts, because closing a socket that still has unread request data may send
    // a reset instead of a FIN.
    EXPECT_TRUE(r.closed || r.reset);
    EXPECT_TRUE(r.bytes.empty());
    ASSERT_TRUE(sim->waitForRecords(Service::Gateway, 2, std::chrono::seconds(5)));
    // The count in the message is the number of workers not yet reaped, which is 1 here.
    EXPECT_EQ(sim->records(Service::Gateway).back().answer, "closed at once: 1 connections open");
    ::close(held);
}
