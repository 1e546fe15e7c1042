#include "SimConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavexsim {

SimConnection::SimConnection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

SimConnection::~SimConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void SimConnection::close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    // Closing with unread bytes queued makes the kernel answer with a reset, which can destroy
    // the answer still on its way; drop what has already arrived first (no waiting).
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd_);
    fd_ = -1;
}

void SimConnection::reset() {
    if (fd_ < 0) return;
    linger l{1, 0};  // close at once with RST instead of FIN
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

int SimConnection::wait(short events, Clock::time_point deadline) const {
    if (fd_ < 0) return -1;
    for (;;) {
        if (stop_.load()) return 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd_, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kSliceMs)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) continue;
        if (p.revents & POLLNVAL) return -1;
        if (p.revents & (events | POLLHUP | POLLERR)) return 1;
    }
}

void SimConnection::holdSilent(Clock::time_point deadline) {
    char sink[4096];
    for (;;) {
        long n = readSome(sink, sizeof sink, deadline);
        if (n == kClosed || n == kError || n == kTimeout) return;
    }
}

}  // namespace tavexsim
