/*
 * Runs a fake portal on a loopback address. `start` opens five TCP listeners and one UDP socket
 * for SNTP, then a single loop thread polls them: it gives each accepted TCP connection its own
 * worker thread and answers SNTP datagrams inline. Each worker copies the current scenario and
 * reads one HTTP request, after a TLS handshake on the TLS gateway. It asks `SimServices` for the
 * reply, adds a record to the shared state, and sends the reply either plainly or in the
 * scenario's hostile way. Reads and holds in the workers wait on deadlines or on the shared
 * `stop_` flag, which their connections are given, so that `stop` can join the loop and every
 * worker.
 */
#include "PortalSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "SimHttpMessage.h"
#include "SimPlainConnection.h"
#include "SimServices.h"
#include "SimText.h"
#include "SimTlsConnection.h"

namespace tavexsim {

namespace {

using Clock = SimConnection::Clock;
using std::chrono::milliseconds;

// The poll timeout, and so the longest time before the loop notices `stop_` or reaps finished
// workers.
constexpr int kLoopSliceMs = 50;
// 64 MiB in total.
constexpr size_t kEndlessHeaderCap = 64u << 20;  // even an endless header stops somewhere
// The order matches `listen_`, the port pointers in `start` and the first five poll entries in
// `loop`.
constexpr Service kTcpServices[5] = {Service::Probe, Service::Gateway, Service::GatewayTls,
                                     Service::Update, Service::Push};

// Creates a non-blocking, close-on-exec socket bound to address:port. A port of 0 lets the kernel
// choose, and the chosen port is written back through `port`. On failure, `error` begins with
// `what` and -1 is returned.
int openSocket(int type, const std::string& address, uint16_t& port, std::string& error,
               const char* what) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string(what) + ": socket: " + std::strerror(errno);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        error = std::string(what) + ": cannot listen on " + address + ":" + std::to_string(port) +
                ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Fills `ip` with the dotted address and `peer` with "ip:port".
void peerOf(const sockaddr_in& a, std::string& ip, std::string& peer) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    ip = buf;
    peer = ip + ":" + std::to_string(ntohs(a.sin_port));
}

// `problem` stays empty when the request was read cleanly. `headerComplete` becomes true once the
// empty line has been seen, even if the body then fails.
struct ReadOutcome {
    std::string raw;
    std::string problem;
    bool headerComplete = false;
};

// One request: the header up to its empty line, then Content-Length bytes of body. A body that
// stops short is noticed after a quiet second rather than at the overall limit.
ReadOutcome readRequest(SimConnection& c, Clock::time_point deadline) {
    ReadOutcome out;
    char buf[8192];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
        // The size is checked before each read, so raw can pass the limit by up to one buffer
        // before it is rejected.
        if (out.raw.size() > SimHttpMessage::kMaxHeader) {
            out.problem = "header longer than 64 KiB";
            return out;
        }
        long n = c.readSome(buf, sizeof buf, deadline);
        // The read returns 0 or less on timeout, close or error, and only kTimeout gets its own
        // message.
        if (n <= 0) {
            out.problem = n == SimConnection::kTimeout ? "header incomplete when time ran out"
                                                       : "connection closed inside the header";
            return out;
        }
        out.raw.append(buf, static_cast<size_t>(n));
        end = SimHttpMessage::headerEnd(out.raw);
    }
    out.headerComplete = true;
    bool bad = false;
    // Content-Length is looked up only in the header part. A missing header means no body (0), and
    // a non-decimal value sets `bad`.
    auto length = SimHttpMessage::contentLength(std::string_view(out.raw).substr(0, end), bad);
    if (bad) {
        out.problem = "Content-Length is not a decimal number";
        return out;
    }
    size_t want = length.value_or(0);
    if (want > SimHttpMessage::kMaxBody) {
        out.problem = "Content-Length " + std::to_string(want) + " is over 64 KiB";
        return out;
    }
    // Each read waits at most one quiet second, or less if the overall deadline is closer. For
    // example, a client that declares 20 bytes and sends 5 before pausing gets "body has 5 of the
    // 20 bytes declared".
    while (out.raw.size() - end < want) {
        auto quiet = std::min(deadline, Clock::now() + milliseconds(1000));
        long n = c.readSome(buf, sizeof buf, quiet);
        if (n <= 0) {
            out.problem = "body has " + std::to_string(out.raw.size() - end) + " of the " +
                          std::to_string(want) + " bytes declared";
            return out;
        }
        out.raw.append(buf, static_cast<size_t>(n));
    }
    // Extra bytes stay in raw and are reported but not rejected.
    if (out.raw.size() - end > want)
        out.problem =
            std::to_string(out.raw.size() - end - want) + " bytes follow the declared body";
    return out;
}

// Replaces the value of the first Content-Length header, matched case-insensitively and only after
// a CRLF, and leaves the head unchanged if there is none. For example, "...\r\nContent-Length:
// 120\r\n" with 1000000 becomes "...\r\nContent-Length: 1000000\r\n".
std::string withContentLength(const std::string& head, uint64_t length) {
    size_t p = text::ifind(head, "\r\nContent-Length:");
    if (p == std::string::npos) return head;
    size_t e = head.find("\r\n", p + 2);
    return head.substr(0, p) + "\r\nContent-Length: " + std::to_string(length) + head.substr(e);
}

// Sends `reply` the way `mode` says; the record already describes it.
void deliver(SimConnection& c, const HttpReply& reply, HostileMode mode, const Scenario& sc,
             bool tls) {
    // The hold limit counts from the start of delivery, not from the accept.
    auto holdUntil = Clock::now() + milliseconds(sc.holdLimitMs);
    char sink[256];
    // Below TLS the connection itself trickles each record (set up by the caller).
    if (tls && mode == HostileMode::TrickleRecords) mode = HostileMode::None;
    switch (mode) {
        case HostileMode::None:
        case HostileMode::Silent:
            // The whole reply is given at least 5 s to go out, even when holdLimitMs is shorter.
            c.writeAll(reply.bytes(), std::max(holdUntil, Clock::now() + milliseconds(5000)));
            c.close();
            return;
        case HostileMode::HugeContentLength:
            // Keeps the client waiting for the declared bytes that never come, until it closes or
            // the hold ends.
            if (c.writeAll(withContentLength(reply.head, sc.hostileContentLength) + reply.body,
                           holdUntil))
                c.waitForClose(holdUntil);
            c.close();
            return;
        case HostileMode::EndlessHeader: {
            // Only the status line is sent, and header lines keep following it.
            std::string first = reply.head.substr(0, reply.head.find("\r\n") + 2);
            size_t sent = first.size();
            if (!c.writeAll(first, holdUntil)) break;
            // Each filler line is about 255 bytes. The loop ends at the cap, at the hold limit, on
            // a failed write, when the peer goes or on stop.
            for (unsigned i = 1; sent < kEndlessHeaderCap && Clock::now() < holdUntil; ++i) {
                std::string line =
                    "X-Filler-" + std::to_string(i) + ": " + std::string(240, 'a') + "\r\n";
                if (!c.writeAll(line, holdUntil)) break;
                sent += line.size();
                // The pause doubles as a check whether the peer has gone.
                long n = c.readSome(sink, sizeof sink,
                                    Clock::now() + milliseconds(sc.hostileIntervalMs));
                if (n == SimConnection::kClosed || n == SimConnection::kError || c.stopping())
                    break;
            }
            c.close();
            return;
        }
        case HostileMode::Trickle:
        case HostileMode::TrickleRecords:
        case HostileMode::TrickleHandshake: {
            // Sends one byte per write, each followed by a pause of up to trickleDelayMs that also
            // notices a closed peer. Bytes still unsent when the hold ends are dropped.
            std::string bytes = reply.bytes();
            for (size_t i = 0; i < bytes.size() && Clock::now() < holdUntil; ++i) {
                if (!c.writeAll(std::string_view(bytes).substr(i, 1), holdUntil)) break;
                long n =
                    c.readSome(sink, sizeof sink, Clock::now() + milliseconds(sc.trickleDelayMs));
                if (n == SimConnection::kClosed || n == SimConnection::kError || c.stopping())
                    break;
            }
            c.close();
            return;
        }
        case HostileMode::ResetMidBody:
            // Half is rounded down; for example, a 101-byte body sends 50 bytes.
            c.writeAll(reply.head + reply.body.substr(0, reply.body.size() / 2), holdUntil);
            // Give the bytes a moment to leave before the reset overtakes them.
            c.readSome(sink, sizeof sink, Clock::now() + milliseconds(100));
            // The abort makes the client see a reset instead of an orderly close.
            c.reset();
            return;
    }
    // Reached only through a break out of the switch, when EndlessHeader's first write fails.
    c.close();
}

// The text appended to the record's answer. It is empty for None and Silent, which leaves the
// answer as it is. The halves are computed exactly as in `deliver`.
std::string describe(HostileMode mode, const HttpReply& reply, const Scenario& sc) {
    switch (mode) {
        case HostileMode::HugeContentLength:
            return "declared Content-Length " + std::to_string(sc.hostileContentLength) +
                   ", sent " + std::to_string(reply.body.size()) + " body bytes, then held";
        case HostileMode::EndlessHeader:
            return "a header that never ends";
        case HostileMode::Trickle:
            return "trickled one byte every " + std::to_string(sc.trickleDelayMs) + " ms";
        case HostileMode::TrickleRecords:
        case HostileMode::TrickleHandshake:
            return "trickled one byte of the records every " + std::to_string(sc.trickleDelayMs) +
                   " ms";
        case HostileMode::ResetMidBody:
            return "reset after " + std::to_string(reply.body.size() / 2) + " of " +
                   std::to_string(reply.body.size()) + " body bytes";
        default:
            return "";
    }
}

}  // namespace

PortalSim::PortalSim() : PortalSim(SimConfig{}) {}

// The scenario, the accounts and the preset sessions go into the shared state before `start`, so
// they already exist for the first connection.
PortalSim::PortalSim(SimConfig config) : config_(std::move(config)), state_(config_.log) {
    state_.setScenario(config_.scenario);
    state_.setAccounts(config_.accounts);
    for (const auto& s : config_.sessions)
        state_.startSession(s.account, s.clientIp, s.minutes, s.trafficKiB);
}

// Stopping joins every thread before the members they use are destroyed.
PortalSim::~PortalSim() {
    stop();
}

// Workers copy the identity under this lock, so reads and replacements are serialized with them.
std::string PortalSim::certificatePem() const {
    const std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.certificatePem();
}

bool PortalSim::setIdentity(const std::string& certificatePem, const std::string& keyPem,
                            std::string& error) {
    // Loaded into a temporary first, so a failed load keeps the current identity.
    SimTlsIdentity fresh;
    if (!fresh.load(certificatePem, keyPem, error)) return false;
    const std::lock_guard<std::mutex> lock(identityMutex_);
    identity_ = std::move(fresh);
    return true;
}

bool PortalSim::renewIdentity(std::string& error) {
    SimTlsIdentity fresh;
    // Before `start`, bindAddress_ is still empty, so the identity is generated for 127.0.0.1.
    if (!fresh.generate(bindAddress_.empty() ? "127.0.0.1" : bindAddress_, error)) return false;
    const std::lock_guard<std::mutex> lock(identityMutex_);
    identity_ = std::move(fresh);
    return true;
}

// Meaningful only after `start`, when bindAddress_ and the actual bound ports are set.
std::string PortalSim::gatewayAddress() const {
    return bindAddress_ + ":" + std::to_string(ports_.gateway);
}

bool PortalSim::start(std::string& error) {
    if (running_) {
        error = "already running";
        return false;
    }
    // Also normalizes the configured address into bindAddress_ and refuses anything that is not
    // loopback.
    if (!text::loopbackAddress(config_.bindAddress, bindAddress_)) {
        error = "bind address \"" + config_.bindAddress +
                "\" is not a loopback address (127.0.0.0/8 or localhost)";
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock(identityMutex_);
        // Generates an identity only if none is set, so one installed before `start` is kept.
        if (identity_.certificatePem().empty() && !identity_.generate(bindAddress_, error)) {
            error = "TLS identity: " + error;
            return false;
        }
    }
    // Configured ports of 0 are replaced by the ports the kernel chose.
    ports_ = config_.ports;
    uint16_t* tcpPorts[5] = {&ports_.probe, &ports_.gateway, &ports_.gatewayTls, &ports_.update,
                             &ports_.push};
    for (int i = 0; i < 5; ++i) {
        listen_[i] = openSocket(SOCK_STREAM, bindAddress_, *tcpPorts[i], error,
                                serviceName(kTcpServices[i]));
        // A non-empty error marks the failure, and the remaining listeners are not opened.
        if (listen_[i] < 0) break;
    }
    if (error.empty()) udp_ = openSocket(SOCK_DGRAM, bindAddress_, ports_.sntp, error, "sntp");
    if (!error.empty()) {
        for (int& fd : listen_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        return false;
    }
    // Built anew on each start, with the actual ports.
    services_ = std::make_unique<SimServices>(state_, bindAddress_);
    services_->setPorts(ports_);
    // Cleared before the loop thread starts, so a simulator can start again after `stop`.
    stop_ = false;
    running_ = true;
    loop_ = std::thread([this] { loop(); });
    return true;
}

void PortalSim::stop() {
    if (!running_) return;
    stop_ = true;
    // The loop is joined first, so no new worker appears while all are being joined.
    if (loop_.joinable()) loop_.join();
    // Blocks until every worker returns. Each worker's waits end on their deadlines or on `stop_`.
    reap(true);
    for (int& fd : listen_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (udp_ >= 0) ::close(udp_);
    udp_ = -1;
    running_ = false;
}

void PortalSim::loop() {
    // The five TCP listeners come first, and the SNTP socket is at index 5.
    pollfd fds[6];
    for (int i = 0; i < 5; ++i) fds[i] = {listen_[i], POLLIN, 0};
    fds[5] = {udp_, POLLIN, 0};
    while (!stop_) {
        int r = ::poll(fds, 6, kLoopSliceMs);
        if (r > 0) {
            for (int i = 0; i < 5; ++i)
                if (fds[i].revents & POLLIN) accept(listen_[i], kTcpServices[i]);
            if (fds[5].revents & POLLIN) serveSntp();
        }
        // Runs after every slice, even without events, so finished workers are joined within about
        // 50 ms.
        reap(false);
    }
}

void PortalSim::accept(int listenFd, Service service) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // A failed accept, for example a connection that is already gone, is simply dropped.
    if (fd < 0) return;
    // Answers go out in several small writes (TLS records, trickles); don't let each wait for
    // the client's delayed acknowledgement of the one before.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string ip, peer;
    peerOf(a, ip, peer);
    // The limit counts every worker not yet reaped, including finished ones that are still waiting
    // to be joined. A refused connection is still recorded before it is closed.
    if (workers_.size() >= config_.maxConnections) {
        Record rec;
        rec.service = service;
        rec.peer = peer;
        rec.verdict = "not served";
        rec.answer = "closed at once: " + std::to_string(workers_.size()) + " connections open";
        state_.addRecord(rec);
        ::close(fd);
        return;
    }
    // Shared between the thread and the Worker, so `reap` can join just the threads that have
    // finished without blocking.
    auto done = std::make_shared<std::atomic<bool>>(false);
    Worker w;
    w.done = done;
    try {
        // The values are captured by copy, and the descriptor now belongs to `serve`.
        w.thread = std::thread([this, service, fd, ip, peer, done] {
            serve(service, fd, ip, peer);
            *done = true;
        });
    } catch (const std::system_error& e) {
        Record rec;
        rec.service = service;
        rec.peer = peer;
        rec.verdict = "not served";
        rec.answer = std::string("closed at once: no thread for it (") + e.what() + ")";
        state_.addRecord(rec);
        ::close(fd);
        return;
    }
    workers_.push_back(std::move(w));
}

// With `all` set, every worker is joined, waiting if needed. Otherwise only workers that have set
// `done` are joined. erase returns the next element, so the loop never skips one.
void PortalSim::reap(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

// Handles one datagram per call, truncated to 1024 bytes. MSG_DONTWAIT keeps a spurious wake-up
// from blocking the loop.
void PortalSim::serveSntp() {
    char buf[1024];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n =
        ::recvfrom(udp_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return;
    Record rec;
    rec.service = Service::Sntp;
    std::string ip;
    peerOf(a, ip, rec.peer);
    Scenario sc = state_.scenario();
    // The service fills the record and returns the answer bytes. An empty answer sends nothing,
    // but the record is kept.
    std::string answer = services_->sntp(std::string(buf, static_cast<size_t>(n)), sc, rec);
    rec.response = answer;
    // Recorded before the answer leaves, so a client that has its answer finds the record.
    state_.addRecord(rec);
    if (!answer.empty())
        ::sendto(udp_, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&a), len);
}

void PortalSim::serve(Service service, int fd, std::string peerIp, std::string peer) {
    // Copied once, so scenario changes made during this connection do not affect it.
    Scenario sc = state_.scenario();
    Record rec;
    rec.service = service;
    rec.peer = peer;
    // readLimitMs bounds the TLS handshake and the request read, and holdLimitMs bounds silent
    // holds and hostile delivery.
    auto readDeadline = Clock::now() + milliseconds(config_.readLimitMs);
    auto holdUntil = Clock::now() + milliseconds(sc.holdLimitMs);
    // Only the gateway, TLS and push services have hostile modes. Probe and update always answer
    // normally.
    HostileMode mode = service == Service::Gateway      ? sc.gatewayHostile
                       : service == Service::GatewayTls ? sc.tlsHostile
                       : service == Service::Push       ? sc.pushHostile
                                                        : HostileMode::None;

    std::unique_ptr<SimConnection> conn;
    if (service == Service::GatewayTls) {
        // No handshake is attempted, so the record is added at once, and the client gets nothing
        // until the hold ends.
        if (mode == HostileMode::Silent) {
            rec.verdict = "no request read";
            rec.answer = "held silent: no TLS handshake";
            state_.addRecord(rec);
            SimPlainConnection(fd, stop_).holdSilent(holdUntil);
            return;
        }
        if (mode == HostileMode::TrickleHandshake) {
            rec.verdict = "no request read";
            rec.answer = "a handshake record of 16384 bytes, trickled one byte every " +
                         std::to_string(sc.trickleDelayMs) + " ms";
            state_.addRecord(rec);
            trickleHandshake(fd, sc, holdUntil);
            return;
        }
        auto tls = std::make_unique<SimTlsConnection>(fd, stop_);
        std::string error;
        SimTlsIdentity identity;
        {
            const std::lock_guard<std::mutex> lock(identityMutex_);
            // Copied under the lock, so the handshake runs without holding the mutex and a
            // concurrent renewal does not change it midway.
            identity = identity_;
        }
        if (!tls->handshake(identity, sc.tlsGroups, readDeadline, error)) {
            rec.verdict = "TLS handshake failed: " + error;
            rec.answer = "closed";
            state_.addRecord(rec);
            return;
        }
        rec.fields.emplace_back("tlsVersion", tls->protocolVersion());
        // The trickling is set up below TLS here, and `deliver` then writes normally.
        if (mode == HostileMode::TrickleRecords) tls->trickleRecords(sc.trickleDelayMs);
        conn = std::move(tls);
    } else {
        conn = std::make_unique<SimPlainConnection>(fd, stop_);
    }

    ReadOutcome in = readRequest(*conn, readDeadline);
    rec.raw = in.raw;
    // With nothing read, the reason is recorded and no reply is made.
    if (in.raw.empty()) {
        rec.verdict = "no request";
        rec.answer = "closed: " + in.problem;
        state_.addRecord(rec);
        conn->close();
        return;
    }
    SimHttpMessage msg = SimHttpMessage::parse(in.raw);
    // Passed on so the services can see a short body or trailing bytes.
    msg.readProblem = in.problem;
    rec.method = msg.method;
    rec.target = msg.target;
    rec.path = msg.path;
    rec.version = msg.version;
    rec.headers = msg.headers;
    rec.body = msg.body;

    if (mode == HostileMode::Silent) {
        rec.answer = "held silent";
        state_.addRecord(rec);
        conn->holdSilent(holdUntil);
        conn->close();
        return;
    }

    HttpReply reply;
    // Plain services answer an unfinished header with a bad-request reply. The TLS gateway still
    // hands the request to the login service.
    if (!in.headerComplete && service != Service::GatewayTls) {
        reply = services_->badRequest(in.problem, rec);
    } else {
        switch (service) {
            case Service::Probe:
                reply = services_->probe(msg, peerIp, sc, rec);
                break;
            case Service::Gateway:
                reply = services_->gateway(msg, peerIp, sc, rec);
                break;
            case Service::GatewayTls:
                reply = services_->login(msg, peerIp, sc, rec);
                break;
            case Service::Update:
                reply = services_->update(msg, sc, rec);
                break;
            case Service::Push:
                reply = services_->push(msg, sc, rec);
                break;
            case Service::Sntp:
                break;
        }
    }
    // Services signal an answer that never comes with an empty head, and the connection is then
    // held silent.
    if (reply.head.empty()) {  // an answer that never comes
        state_.addRecord(rec);
        conn->holdSilent(holdUntil);
        conn->close();
        return;
    }
    rec.response = reply.bytes();
    // For HugeContentLength and ResetMidBody, the recorded response is rewritten to the bytes that
    // actually go out. Other modes keep the reply as built.
    if (std::string how = describe(mode, reply, sc); !how.empty()) {
        rec.answer += " (hostile: " + how + ")";
        if (mode == HostileMode::HugeContentLength)
            rec.response = withContentLength(reply.head, sc.hostileContentLength) + reply.body;
        if (mode == HostileMode::ResetMidBody)
            rec.response = reply.head + reply.body.substr(0, reply.body.size() / 2);
    }
    // Recorded before the answer leaves, so a client that has its answer finds the record.
    state_.addRecord(rec);
    deliver(*conn, reply, mode, sc, service == Service::GatewayTls);
}

// Used only for the TLS gateway. After the client's first bytes, it sends a record header and then
// zero bytes one at a time, pausing trickleDelayMs after each, until 16384 are sent, the hold
// ends, the peer goes or stop is set.
void PortalSim::trickleHandshake(int fd, const Scenario& sc, Clock::time_point holdUntil) {
    SimPlainConnection conn(fd, stop_);
    char hello[4096];
    // Returns without writing if the client sends nothing before the hold ends.
    if (conn.readSome(hello, sizeof hello, holdUntil) <= 0) return;
    // A handshake record header announcing 16384 bytes; the bytes then come one at a time.
    const std::string header("\x16\x03\x03\x40\x00", 5);
    if (!conn.writeAll(header, holdUntil)) return;
    char sink[256];
    for (unsigned i = 0; i < 16384 && Clock::now() < holdUntil; ++i) {
        if (!conn.writeAll(std::string(1, '\0'), holdUntil)) return;
        long n = conn.readSome(sink, sizeof sink, Clock::now() + milliseconds(sc.trickleDelayMs));
        if (n == SimConnection::kClosed || n == SimConnection::kError || conn.stopping()) return;
    }
}

}  // namespace tavexsim
