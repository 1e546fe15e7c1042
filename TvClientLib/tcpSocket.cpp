/*
 * Gives a TCP client in which each blocking step has a time limit: the name look-up, the connect,
 * and each send and receive loop. connectBounded resolves the host through resolveIpv4, which runs
 * the system resolver on a detached thread and waits on a shared result block. It then connects
 * without blocking, waits for writability with waitFor and hands back a blocking descriptor.
 * tcpSocket keeps that descriptor, its last error text and the deadline the caller set. Its send
 * and receive wait with poll before each non-blocking call, so no call waits past the time that is
 * left.
 */
#include "tcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace tavex {

// The value wraps after about 49.7 days (2^32 ms); waitFor only takes the difference of two
// readings, which unsigned subtraction keeps right across the wrap.
uint32_t millisecondClock() {
    // Monotonic: a step of the wall clock (the system's time sync often steps it right after the
    // gateway lets the device out) must neither cut nor stretch a time limit.
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

namespace {

// strerror_r comes in two forms (GNU returns the text, XSI fills the buffer); take either.
[[maybe_unused]] const char* errorTextFrom(int result, const char* buffer) {
    // In the XSI form, 0 means the buffer was filled; any other result means there is no text to
    // show.
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* errorTextFrom(const char* result, const char* /*buffer*/) {
    return result ? result : "unknown error";
}

}  // namespace

std::string systemErrorText(int number) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // The English text whatever locale the application set: details stay ASCII.
    if (const char* text = ::strerrordesc_np(number)) return text;
    // strerrordesc_np gives null for a number it does not know, so 9999 becomes "error 9999".
    return "error " + std::to_string(number);
#else
    // Zero-filled, so the buffer is a valid empty string even if nothing is written into it.
    char buffer[128] = {};
    // Overload resolution picks the errorTextFrom that matches whichever strerror_r the C library
    // declares, so the same line builds with either form.
    return errorTextFrom(::strerror_r(number, buffer, sizeof buffer), buffer);
#endif
}

std::string timedOutText(unsigned limitMs) {
    return "timed out after " + std::to_string(limitMs) + " ms";
}

bool resolveIpv4(const std::string& host, uint32_t& out, std::string* why, unsigned limitMs) {
    auto fail = [why](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    // An embedded NUL would make c_str() name a shorter host than the one given, so such a name is
    // refused.
    if (host.empty() || host.find('\0') != std::string::npos) return fail("no usable host name");
    struct in_addr a;
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
        out = a.s_addr;
        return true;
    }
    // The resolver has no time limit of its own (its retries can take tens of seconds), so it
    // runs on a thread of its own and we wait at most the resolve limit for its answer. A late
    // answer is dropped by the thread itself.
    struct Lookup {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool ok = false;
        uint32_t address = 0;
    };
    // The thread and this caller each hold a reference. A thread that finishes after the caller
    // timed out and returned still writes into live memory, and it frees that memory last.
    auto lookup = std::make_shared<Lookup>();
    try {
        // host is captured by value because the caller's string may be gone by the time the thread
        // runs.
        std::thread([lookup, host] {
            struct addrinfo hints {};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            struct addrinfo* res = nullptr;
            bool ok = false;
            uint32_t address = 0;
            if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
                for (auto* it = res; it; it = it->ai_next) {
                    // Only the first IPv4 entry is used; the length check keeps the cast to
                    // sockaddr_in within the entry.
                    if (it->ai_family == AF_INET && it->ai_addrlen >= sizeof(sockaddr_in)) {
                        address =
                            reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr.s_addr;
                        ok = true;
                        break;
                    }
                }
                ::freeaddrinfo(res);
            }
            std::lock_guard<std::mutex> g(lookup->lock);
            lookup->ok = ok;
            lookup->address = address;
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (...) {
        return fail("cannot start the name look-up");
    }
    std::unique_lock<std::mutex> g(lookup->lock);
    // The predicate covers spurious wake-ups and an answer that arrived before the wait began.
    if (!lookup->done.wait_for(g, std::chrono::milliseconds(limitMs),
                               [&] { return lookup->finished; })) {
        return fail("name look-up " + timedOutText(limitMs));
    }
    if (!lookup->ok) return fail("no IPv4 address for the name");
    out = lookup->address;
    return true;
}

int waitFor(int fd, short events, int timeoutMs) {
    struct pollfd p {};
    p.fd = fd;
    p.events = events;
    for (;;) {
        uint32_t start = millisecondClock();
        // A negative limit becomes a single check without waiting, instead of poll's wait forever.
        int r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
        // After EINTR, poll runs again with what is left of the limit. For example, a 1000 ms wait
        // interrupted after 300 ms polls again for 700 ms.
        uint32_t spent = millisecondClock() - start;
        timeoutMs =
            spent >= static_cast<uint32_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(spent);
    }
}

int connectBounded(const std::string& host, unsigned port, int limitMs, bool smallReceiveBuffer,
                   std::string* why, const Deadline& deadline) {
    auto fail = [why](int fd, std::string text) {
        if (fd >= 0) ::close(fd);
        if (why) *why = std::move(text);
        return -1;
    };
    // Ports above 65535 would be cut short by the uint16_t cast below.
    if (port == 0 || port > 65535) return fail(-1, "no usable port");
    if (deadline.passed()) return fail(-1, kOperationOutOfTime);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(-1, systemErrorText(errno));
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string lookupFailure;
    const unsigned resolveLimit = deadline.cap(tcpSocket::kResolveLimitMs);
    if (!resolveIpv4(host, addr.sin_addr.s_addr, &lookupFailure, resolveLimit)) {
        // The failure is put down to the operation's deadline only when the capped limit was below
        // kResolveLimitMs and the deadline has now passed. A plain resolver failure keeps its own
        // text.
        if (resolveLimit < static_cast<unsigned>(tcpSocket::kResolveLimitMs) && deadline.passed())
            lookupFailure = kOperationOutOfTime;
        return fail(fd, lookupFailure);
    }
    // Set before connect, because the receive buffer size shapes the window offered in the
    // handshake.
    if (smallReceiveBuffer) {
        int size = tcpSocket::kReceiveBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Non-blocking only for the connect, so that its wait can be bounded by poll; the socket is
    // made blocking again after the connect.
    int nb = 1;
    ::ioctl(fd, FIONBIO, &nb);
    // A connect that succeeds at once (0) skips the wait entirely.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return fail(fd, systemErrorText(errno));
        const unsigned wait = deadline.cap(static_cast<unsigned>(limitMs));
        int ready = waitFor(fd, POLLOUT, static_cast<int>(wait));
        if (ready == 0) {
            // If the deadline cut the wait below limitMs, the operation's deadline is named;
            // otherwise the connect's own limit is.
            return fail(fd, wait < static_cast<unsigned>(limitMs)
                                ? std::string(kOperationOutOfTime)
                                : timedOutText(static_cast<unsigned>(limitMs)));
        }
        if (ready < 0) return fail(fd, systemErrorText(errno));
        // A refused connection is writable at once too: only the pending error tells.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            return fail(fd, systemErrorText(errno));
        }
        if (err != 0) return fail(fd, systemErrorText(err));
    }
    // send and receive pass MSG_DONTWAIT on every call, so the descriptor can stay blocking for
    // any other user.
    nb = 0;
    ::ioctl(fd, FIONBIO, &nb);
    return fd;
}

}  // namespace tavex

using tavex::waitFor;

// The qualified call runs this class's close even inside a derived class's destruction.
tcpSocket::~tcpSocket() {
    tcpSocket::close();
}

int tcpSocket::connect(const std::string& h, unsigned p) {
    return BaseConnect(h, p, false);
}

int tcpSocket::BaseConnect(std::string h, unsigned p, bool /*unused*/) {
    tcpSocket::close();  // a second connect must not leak the first descriptor
    host = std::move(h);
    port = p;
    error.clear();
    // Always asks for the small receive buffer and the fixed connect limit. On failure
    // connectBounded has already closed its descriptor and returned -1.
    fd = tavex::connectBounded(host, port, kConnectLimitMs, true, &error, operationDeadline);
    if (fd < 0) {
        close();
        return -1;
    }
    return 1;
}

std::string tcpSocket::timeoutText(unsigned limitMs) const {
    // A wait cut short by the operation's deadline ends before its own limit.
    if (operationDeadline.passed()) return tavex::kOperationOutOfTime;
    return tavex::timedOutText(limitMs);
}

int tcpSocket::send(const void* data, unsigned length, unsigned timeoutMs) {
    if (fd < 0) {
        setError("not connected");
        return -1;
    }
    const char* bytes = static_cast<const char*>(data);
    // 0 means one try without waiting.
    const tavex::Deadline until = tavex::Deadline::in(timeoutMs).earlier(operationDeadline);
    unsigned sent = 0;
    auto shortOf = [&] {
        return std::to_string(sent) + " of " + std::to_string(length) + " bytes sent";
    };
    // Each round waits for writability with what is left of the time, then sends without blocking;
    // a short write goes round again.
    while (sent < length) {
        int ready = waitFor(fd, POLLOUT, static_cast<int>(until.leftMs()));
        if (ready < 0) {
            setError(tavex::systemErrorText(errno));
            return -1;
        }
        // A time-out returns the count so far, which may be 0 rather than -1, with text such as
        // "timed out after 500 ms, 300 of 1000 bytes sent".
        if (ready == 0) {
            setError(timeoutText(timeoutMs) + ", " + shortOf());
            return static_cast<int>(sent);
        }
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
            // The buffer can fill between poll and send; counting this as 0 bytes leads on to the
            // deadline check.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                n = 0;
            } else {
                setError(n < 0 ? tavex::systemErrorText(errno) : "the peer takes no more bytes");
                // Partial progress is returned as a count, with the error text still set; -1 only
                // when nothing went out.
                return sent ? static_cast<int>(sent) : -1;
            }
        }
        sent += static_cast<unsigned>(n);
        if (sent >= length) break;
        if (until.passed()) {
            setError(timeoutText(timeoutMs) + ", " + shortOf());
            return static_cast<int>(sent);
        }
    }
    return static_cast<int>(sent);
}

int tcpSocket::receive(void* buffer, unsigned capacity, bool waitAll, unsigned timeoutMs) {
    if (fd < 0) {
        setError("not connected");
        return -1;
    }
    // Zero capacity returns before any wait or read.
    if (capacity == 0) return 0;
    char* out = static_cast<char*>(buffer);
    // One end for every wait of this receive, however the peer splits what it sends; 0 means
    // one look without waiting.
    const tavex::Deadline until = tavex::Deadline::in(timeoutMs).earlier(operationDeadline);
    unsigned got = 0;
    for (;;) {
        int ready = waitFor(fd, POLLIN, static_cast<int>(until.leftMs()));
        if (ready < 0) {
            setError(tavex::systemErrorText(errno));
            return got ? static_cast<int>(got) : -1;
        }
        if (ready == 0) {
            if (got == 0) setError(timeoutText(timeoutMs));
            return static_cast<int>(got);
        }
        ssize_t n = ::recv(fd, out + got, capacity - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // EAGAIN after a readable poll keeps the loop waiting only while time is left.
            if (!until.passed()) continue;
            if (got == 0) setError(timeoutText(timeoutMs));
            return static_cast<int>(got);
        }
        if (n <= 0) {
            setError(n == 0 ? "the peer closed the connection" : tavex::systemErrorText(errno));
            // A close or error after some bytes returns those bytes; the next receive then sees
            // the close or error with nothing in hand.
            return got ? static_cast<int>(got) : -1;
        }
        got += static_cast<unsigned>(n);
        // With waitAll false, the first successful read returns. Otherwise the loop runs until the
        // buffer is full or the time is up; for example, capacity 100 with 40 and then 60 bytes
        // arriving takes two rounds.
        if (!waitAll || got >= capacity || until.passed()) return static_cast<int>(got);
    }
}

int tcpSocket::close() {
    // Closing twice does no harm, and both calls return 1.
    if (fd == -1) return 1;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
    return 1;
}
