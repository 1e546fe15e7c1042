// One accepted connection as the servers use it, plain or TLS. Every wait is bounded by a
// deadline and by the simulator's stop flag, which is polled at least every 50 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace tavexsim {

class SimConnection {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kSliceMs = 50;

    // Takes over `fd` (non-blocking); closes it when destroyed.
    SimConnection(int fd, const std::atomic<bool>& stop);
    virtual ~SimConnection();
    SimConnection(const SimConnection&) = delete;
    SimConnection& operator=(const SimConnection&) = delete;

    enum : long { kClosed = 0, kError = -1, kTimeout = -2 };
    // Up to `len` bytes: the count, kClosed when the peer has closed, kError, or kTimeout when
    // nothing came before the deadline (or the simulator is stopping).
    virtual long readSome(char* buf, size_t len, Clock::time_point deadline) = 0;
    // All of `bytes` before the deadline, or false.
    virtual bool writeAll(std::string_view bytes, Clock::time_point deadline) = 0;
    // Orderly close (TLS: close_notify first).
    virtual void close();
    // Abortive close: the peer sees a connection reset.
    void reset();

    // Reads and drops whatever comes until the peer closes, the deadline passes or the simulator
    // stops: a peer that gets no answer.
    void holdSilent(Clock::time_point deadline);
    // Waits (bounded) until the peer closes; used after a deliberately incomplete answer.
    void waitForClose(Clock::time_point deadline) { holdSilent(deadline); }

    // Waits for `events` on the socket: 1 ready, 0 deadline or stop, -1 error.
    int wait(short events, Clock::time_point deadline) const;
    bool stopping() const { return stop_.load(); }
    int fd() const { return fd_; }

  protected:
    int fd_;
    const std::atomic<bool>& stop_;
};

}  // namespace tavexsim
