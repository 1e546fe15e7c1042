// The event loop the client layer runs in, whatever drives it: the command line's poll() loop
// (PollLoop) or the window's toolkit loop (an adapter of its own). The layer asks it for three
// things only: to run a task on the loop's thread (from any thread: how a worker hands back its
// result), a one-shot timer, and a watch on a descriptor-driven source.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "PollableSource.h"

namespace tavex {

// One pending wake-up at a time: starting it again replaces the one pending. Fires on the loop's
// thread.
class LoopTimer {
  public:
    virtual ~LoopTimer() = default;
    virtual void start(int milliseconds, std::function<void()> fire) = 0;
    virtual void stop() = 0;
};

// Drives a PollableSource in the loop: its descriptor is watched for what it wants and its
// timeout kept, process() is called on either; rearm() after starting, stopping or restarting
// the source outside its own callbacks.
class SourceWatch {
  public:
    virtual ~SourceWatch() = default;
    virtual void rearm() = 0;
};

class EventLoop {
  public:
    virtual ~EventLoop() = default;

    // Runs `task` on the loop's thread, after what is already queued. Safe from any thread.
    virtual void post(std::function<void()> task) = 0;
    virtual std::unique_ptr<LoopTimer> makeTimer() = 0;
    // `source` is not owned and must outlive the watch.
    virtual std::unique_ptr<SourceWatch> watch(PollableSource& source) = 0;

    // The loop of the calling thread, as its front made it known (setCurrent); null when none.
    static EventLoop* current();
    // Makes `loop` the calling thread's loop (null: none), for the objects made on it after.
    static void setCurrent(EventLoop* loop);
};

// The loop the calling thread's front named (EventLoop::setCurrent). A thread that makes
// client-layer objects without naming a loop is a programming error: it is said on standard error
// and the process aborts, rather than results silently never arriving.
EventLoop& currentLoop();

// Where a worker thread sends results for the thread that made it: posts to that thread's loop
// and drops whatever arrives after close() (the receiver is gone). Made and closed on the
// loop's thread; send() from any thread.
class Mailbox {
  public:
    // The calling thread's loop.
    Mailbox();
    explicit Mailbox(EventLoop* loop);
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    void send(std::function<void()> task);
    // Nothing sent is delivered from now on, also what is already queued.
    void close();

  private:
    EventLoop* loop_;
    std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace tavex
