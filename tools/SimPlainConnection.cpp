/*
 * Moves bytes over a plain socket with non-blocking calls, using the base class's wait() to sleep
 * until the socket is ready or the deadline passes.
 */
#include "SimPlainConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace tavexsim {

// Returns a byte count, or kTimeout, kClosed or kError. A recv that finds nothing after wait()
// reported readiness, or that is interrupted, goes back to waiting instead of failing.
long SimPlainConnection::readSome(char* buf, size_t len, Clock::time_point deadline) {
    for (;;) {
        int w = wait(POLLIN, deadline);
        if (w == 0) return kTimeout;
        if (w < 0) return kError;
        ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
        if (n > 0) return n;
        if (n == 0) return kClosed;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return kError;
    }
}

bool SimPlainConnection::writeAll(std::string_view bytes, Clock::time_point deadline) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a peer that has closed fail with an error instead of
        // raising SIGPIPE.
        ssize_t n =
            ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (wait(POLLOUT, deadline) != 1) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace tavexsim
