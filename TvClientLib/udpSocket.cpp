#include "udpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tcpSocket.h"  // the shared error texts

namespace {

bool setTimeout(int fd, int option, unsigned timeoutMs) {
    struct timeval tv;
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    if (timeoutMs == 0) tv.tv_usec = 1000;  // zero would mean "wait forever" to the kernel
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

udpSocket::~udpSocket() {
    udpSocket::close();
}

int udpSocket::connect(const std::string& h, unsigned p) {
    close();  // a second connect must not leak the first descriptor
    host = h;
    port = p;
    error.clear();
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    if (p == 0 || p > 65535 || host.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        error = "not a dotted-quad address and port";
        close();
        return -1;
    }
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = tavex::systemErrorText(errno);
        close();
        return -1;
    }
    return 1;
}

int udpSocket::send(const void* data, unsigned length, unsigned timeoutMs) {
    if (fd < 0) {
        error = "not connected";
        return -1;
    }
    if (operationDeadline.passed()) {
        error = tavex::kOperationOutOfTime;
        return -1;
    }
    if (!setTimeout(fd, SO_SNDTIMEO, operationDeadline.cap(timeoutMs))) {
        error = tavex::systemErrorText(errno);
        return -1;
    }
    if (length == 0) return 1;
    const char* bytes = static_cast<const char*>(data);
    unsigned sent = 0;
    int zeroResults = 0;
    while (sent < length) {
        unsigned piece = std::min(kPieceBytes, length - sent);
        ssize_t n = ::send(fd, bytes + sent, piece, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = (errno == EAGAIN || errno == EWOULDBLOCK) ? tavex::timedOutText(timeoutMs)
                                                              : tavex::systemErrorText(errno);
            return -1;
        }
        if (n == 0) {
            if (++zeroResults >= 6) {
                error = "the system sends nothing";
                return -1;
            }
            continue;
        }
        sent += static_cast<unsigned>(n);
    }
    return 1;
}

int udpSocket::receive(void* buffer, unsigned capacity, unsigned timeoutMs) {
    if (fd < 0) {
        error = "not connected";
        return -1;
    }
    // poll() against the monotonic clock rather than a receive time-out on the socket: that
    // limit runs on the kernel's coarse timer wheel, which ends a 3 s wait up to a quarter of a
    // second late (at 250 Hz), and a signal would restart it whole.
    // One end for the whole wait: datagrams that are dropped or not ours do not restart it.
    const tavex::Deadline until = tavex::Deadline::in(timeoutMs).earlier(operationDeadline);
    for (;;) {
        struct pollfd watched[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(watched, cancelFd >= 0 ? 2 : 1, static_cast<int>(until.leftMs()));
        if (ready < 0) {
            if (errno == EINTR) continue;  // the deadline says what is left
            error = tavex::systemErrorText(errno);
            return -1;
        }
        if (ready == 0) {
            error = operationDeadline.passed() ? std::string(tavex::kOperationOutOfTime)
                                               : tavex::timedOutText(timeoutMs);
            return -1;
        }
        if (cancelFd >= 0 && watched[1].revents != 0) {
            error = "cancelled";
            return -1;
        }
        const ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            error = "an empty datagram";
            return -1;
        }
        // Readable but nothing to take (a datagram dropped for a bad checksum): wait on.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (!until.passed()) continue;
            error = tavex::timedOutText(timeoutMs);
            return -1;
        }
        // A refusal (nothing listens on the port) comes back as an error at once.
        error = tavex::systemErrorText(errno);
        return -1;
    }
}

int udpSocket::close() {
    if (fd == -1) return 1;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
    return 1;
}
