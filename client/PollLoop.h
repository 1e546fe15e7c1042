// An event loop on poll(2), for a program without a toolkit (the command line): tasks posted from
// any thread (woken through an eventfd), one-shot timers on the monotonic clock, and watched
// PollableSources. Plain C++ and POSIX.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "EventLoop.h"

namespace tavex {

class PollLoop : public EventLoop {
  public:
    PollLoop();
    ~PollLoop() override;
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    void post(std::function<void()> task) override;
    std::unique_ptr<LoopTimer> makeTimer() override;
    std::unique_ptr<SourceWatch> watch(PollableSource& source) override;

    // Also watched while the loop runs: `onReadable` is called when `fd` can be read (a signal
    // pipe, standard input). Replaces an earlier callback for the same descriptor; null removes.
    void watchDescriptor(int fd, std::function<void()> onReadable);

    // Runs until quit() (from a task, a timer or a callback on this thread). Returns at once
    // when quit() was called before.
    void run();
    // One turn: waits at most `maxWait` for something to do, then does what is due.
    void runOnce(std::chrono::milliseconds maxWait);
    // Runs until `done` holds or `limit` has passed; gives whether it held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    void quit() { quit_ = true; }
    bool quitting() const { return quit_; }

  private:
    using Clock = std::chrono::steady_clock;
    struct TimerEntry {
        Clock::time_point due;
        std::function<void()> fire;
    };
    class Timer;
    class Watch;
    friend class Timer;
    friend class Watch;

    int wakeFd_ = -1;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    uint64_t nextTimerId_ = 1;
    std::map<uint64_t, TimerEntry> timers_;
    std::vector<Watch*> watches_;
    std::map<int, std::function<void()>> descriptors_;
    bool quit_ = false;
};

}  // namespace tavex
