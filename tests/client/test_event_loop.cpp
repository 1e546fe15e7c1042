// The poll() loop the command line runs the client layer in: tasks from other threads, timers,
// sources and descriptors, and the mailbox that drops what comes after its receiver went.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "EventLoop.h"
#include "PollLoop.h"

namespace tavex {
namespace {

using namespace std::chrono_literals;

// The poster thread only queues tasks; runUntil drives the loop on this thread, so every task must
// find loopThread here, and the check of 0 to 99 in place shows that posts from one thread keep
// their order.
TEST(PollLoop, TasksFromOtherThreadsRunOnTheLoopInOrder) {
    PollLoop loop;
    const std::thread::id loopThread = std::this_thread::get_id();
    std::vector<int> ran;
    std::atomic<bool> wrongThread{false};
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            loop.post([&, i] {
                if (std::this_thread::get_id() != loopThread) wrongThread = true;
                ran.push_back(i);
            });
    });
    EXPECT_TRUE(loop.runUntil([&] { return ran.size() == 100; }, 10s));
    poster.join();
    EXPECT_FALSE(wrongThread);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
}

// Expected "bad": b at 20 ms, a at 60 ms, d at 80 ms; c is stopped before it is due, and d's first
// start at 10 ms is replaced before any run, so no "c" or "x" appears.
TEST(PollLoop, TimersFireInTheirOrderAndAStoppedOrRestartedOneAsLastSet) {
    PollLoop loop;
    std::string fired;
    auto a = loop.makeTimer(), b = loop.makeTimer(), c = loop.makeTimer(), d = loop.makeTimer();
    a->start(60, [&] { fired += "a"; });
    b->start(20, [&] { fired += "b"; });
    c->start(40, [&] { fired += "c"; });
    c->stop();
    d->start(10, [&] { fired += "x"; });
    d->start(80, [&] { fired += "d"; });  // replaces the pending one
    // A timer that starts itself again from its own callback.
    int again = 0;
    auto e = loop.makeTimer();
    // The callback restarts its own timer, and tick captures itself by reference, so it stays
    // alive while it is pending; the first start plus two restarts bring again to 3.
    std::function<void()> tick = [&] {
        if (++again < 3) e->start(1, tick);
    };
    e->start(1, tick);
    EXPECT_TRUE(loop.runUntil([&] { return fired.size() == 3 && again == 3; }, 10s));
    EXPECT_EQ(fired, "bad");
    // A further 100 ms after every timer has come due shows that none fires a second time.
    loop.runOnce(100ms);
    EXPECT_EQ(fired, "bad") << "nothing fires twice, the stopped one never";
}

// The timer is destroyed while its 1 ms start is still pending and before the loop has run once.
TEST(PollLoop, ADestroyedTimerNeverFires) {
    PollLoop loop;
    bool fired = false;
    {
        auto t = loop.makeTimer();
        t->start(1, [&] { fired = true; });
    }
    loop.runOnce(20ms);
    EXPECT_FALSE(fired);
}

// A source with a descriptor and a timeout, as the connectivity watcher is.
class PipeSource : public PollableSource {
  public:
    PipeSource() { EXPECT_EQ(::pipe(fds_), 0); }
    ~PipeSource() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int fd() const override { return fds_[0]; }
    short events() const override { return POLLIN; }
    int timeoutMs() const override { return timeoutMs_; }
    // process is also called when only the timeout is due, so it polls the read end with a zero
    // wait and reads only when a byte is there; a plain read would block the loop.
    void process() override {
        ++processed;
        pollfd p{fds_[0], POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            char byte = 0;
            if (::read(fds_[0], &byte, 1) == 1) bytes += byte;
        }
    }
    void write(char byte) { ASSERT_EQ(::write(fds_[1], &byte, 1), 1); }

    // -1 asks for no timeout, as poll's own convention does.
    int timeoutMs_ = -1;
    int processed = 0;
    std::string bytes;

  private:
    int fds_[2] = {-1, -1};
};

TEST(PollLoop, AWatchedSourceIsProcessedWhenReadyOrDue) {
    PollLoop loop;
    PipeSource source;
    auto watch = loop.watch(source);
    loop.runOnce(10ms);
    EXPECT_EQ(source.processed, 0) << "quiet and no timeout: nothing to do";
    source.write('x');
    EXPECT_TRUE(loop.runUntil([&] { return source.bytes == "x"; }, 5s));
    // With 5 ms the source is due again without any byte written; rearm follows the change, as an
    // owner would call it after its due time moves.
    source.timeoutMs_ = 5;
    watch->rearm();
    const int before = source.processed;
    EXPECT_TRUE(loop.runUntil([&] { return source.processed > before; }, 5s));
    // After the watch is reset, 'y' stays unread in the pipe, so bytes keeps only the "x".
    watch.reset();
    source.write('y');
    loop.runOnce(20ms);
    EXPECT_EQ(source.bytes, "x") << "an ended watch processes nothing";
}

TEST(PollLoop, ADescriptorCallbackAndQuitEndTheRun) {
    PollLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // quit from inside the descriptor's callback is what ends run(); the writer waits 20 ms so
    // that run is already waiting when the byte comes.
    loop.watchDescriptor(fds[0], [&] {
        char byte = 0;
        EXPECT_EQ(::read(fds[0], &byte, 1), 1);
        loop.quit();
    });
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(::write(fds[1], "q", 1), 1);
    });
    const auto started = std::chrono::steady_clock::now();
    loop.run();  // a test timeout catches a hang
    writer.join();
    EXPECT_TRUE(loop.quitting());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Mailbox, WhatArrivesAfterCloseIsDropped) {
    PollLoop loop;
    int delivered = 0;
    {
        Mailbox box(&loop);
        // The worker is joined before the loop runs, so the task is already queued when runUntil
        // starts.
        std::thread worker([&] { box.send([&] { ++delivered; }); });
        worker.join();
        EXPECT_TRUE(loop.runUntil([&] { return delivered == 1; }, 5s));
        std::thread late([&] { box.send([&] { ++delivered; }); });
        late.join();
        // The late task is queued but the loop has not run since it came, so close drops it and
        // delivered stays 1.
        box.close();  // queued, not yet run: dropped
    }
    loop.runOnce(10ms);
    EXPECT_EQ(delivered, 1);
}

TEST(EventLoop, EachThreadNamesItsOwn) {
    PollLoop mine;
    EventLoop::setCurrent(&mine);
    EventLoop* seenThere = &mine;
    // The other thread never called setCurrent, so it sees nullptr; the test resets its own slot
    // to nullptr at the end because mine is destroyed when the test ends.
    std::thread([&] { seenThere = EventLoop::current(); }).join();
    EXPECT_EQ(EventLoop::current(), &mine);
    EXPECT_EQ(seenThere, nullptr);
    EventLoop::setCurrent(nullptr);
}

}  // namespace
}  // namespace tavex
