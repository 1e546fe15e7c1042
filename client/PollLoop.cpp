/*
 * Runs the command line's event loop on poll(2). Each turn works out how long it may sleep from
 * the earliest timer, the earliest source deadline and any waiting tasks. It then polls the
 * eventfd, the watched sources and the plain descriptors together, and afterwards runs the posted
 * tasks, the ready or due sources, the readable descriptors and the due timers, in that order.
 * Timer and Watch add themselves to the loop's tables and remove themselves when destroyed. Only
 * tasks_ is guarded by the mutex; timers, watches and descriptors are used without it.
 */
#include "PollLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

namespace tavex {

class PollLoop::Timer : public LoopTimer {
  public:
    explicit Timer(PollLoop& loop) : loop_(loop) {}
    ~Timer() override { stop(); }
    void start(int milliseconds, std::function<void()> fire) override {
        stop();
        id_ = loop_.nextTimerId_++;
        // A negative delay becomes 0, so the timer fires in the next turn. The wrapper clears id_
        // before calling fire, so a stop() after firing erases nothing, and a start() from inside
        // fire gets a fresh id.
        loop_.timers_[id_] = {Clock::now() + std::chrono::milliseconds(std::max(0, milliseconds)),
                              [this, fire = std::move(fire)] {
                                  id_ = 0;
                                  fire();
                              }};
    }
    void stop() override {
        // Ids come from a counter that only grows, so a stale id can never match another timer's
        // entry.
        if (id_ != 0) loop_.timers_.erase(id_);
        id_ = 0;
    }

  private:
    PollLoop& loop_;
    uint64_t id_ = 0;
};

class PollLoop::Watch : public SourceWatch {
  public:
    Watch(PollLoop& loop, PollableSource& source) : loop_(loop), source_(source) {
        // The watch registers itself and takes its first deadline now. Its destructor unregisters
        // it, which is why runOnce checks membership after each callback.
        loop_.watches_.push_back(this);
        rearm();
    }
    ~Watch() override { std::erase(loop_.watches_, this); }
    void rearm() override {
        const int timeout = source_.timeoutMs();
        // A negative timeout means no deadline. For example, timeoutMs() 0 makes due_ the present
        // moment, so the source is processed in the next turn even if its descriptor stays quiet.
        due_ = timeout < 0 ? std::nullopt
                           : std::optional(Clock::now() + std::chrono::milliseconds(timeout));
    }
    PollableSource& source() { return source_; }
    std::optional<Clock::time_point> due() const { return due_; }

  private:
    PollLoop& loop_;
    PollableSource& source_;
    std::optional<Clock::time_point> due_;
};

// If eventfd fails, wakeFd_ stays -1. post() then skips the write, and poll ignores a negative
// descriptor in slot 0.
PollLoop::PollLoop() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollLoop::~PollLoop() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PollLoop::post(std::function<void()> task) {
    {
        const std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // One 8-byte write adds to the eventfd's counter, and a nonzero counter makes it readable, so
    // poll wakes however many tasks are waiting.
    const uint64_t one = 1;
    if (wakeFd_ >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

std::unique_ptr<LoopTimer> PollLoop::makeTimer() {
    return std::make_unique<Timer>(*this);
}

std::unique_ptr<SourceWatch> PollLoop::watch(PollableSource& source) {
    return std::make_unique<Watch>(*this, source);
}

void PollLoop::watchDescriptor(int fd, std::function<void()> onReadable) {
    // An empty callback removes the descriptor instead of storing a callback that could not be
    // called.
    if (onReadable)
        descriptors_[fd] = std::move(onReadable);
    else
        descriptors_.erase(fd);
}

void PollLoop::run() {
    while (!quit_) runOnce(std::chrono::hours(1));
}

bool PollLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (!done()) {
        const Clock::time_point now = Clock::now();
        if (now >= end || quit_) return done();
        // The extra 1 ms covers the truncating cast. With 0.9 ms left the cast gives 0, and poll
        // would spin without sleeping until `end`.
        runOnce(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                std::chrono::milliseconds(1));
    }
    return true;
}

void PollLoop::runOnce(std::chrono::milliseconds maxWait) {
    // How long poll may sleep: until the first timer or source timeout, within maxWait; not at
    // all while tasks wait.
    Clock::time_point wakeAt = Clock::now() + maxWait;
    for (const auto& [id, timer] : timers_) wakeAt = std::min(wakeAt, timer.due);
    for (Watch* w : watches_)
        if (w->due()) wakeAt = std::min(wakeAt, *w->due());
    {
        const std::lock_guard lock(mutex_);
        // With tasks pending, poll must not sleep at all.
        if (!tasks_.empty()) wakeAt = Clock::now();
    }
    std::vector<pollfd> fds;
    // The wake descriptor is always slot 0, then the sources in `polled` order, then the
    // descriptors. Indices 1+i and 1+polled.size()+i map revents back to them.
    fds.push_back({wakeFd_, POLLIN, 0});
    std::vector<Watch*> polled;
    for (Watch* w : watches_) {
        const int fd = w->source().fd();
        if (fd < 0) continue;
        fds.push_back({fd, w->source().events(), 0});
        polled.push_back(w);
    }
    std::vector<int> described;
    for (const auto& [fd, callback] : descriptors_) {
        fds.push_back({fd, POLLIN, 0});
        described.push_back(fd);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - Clock::now());
    // The wait is clamped to between 0 and one hour, so an overdue deadline gives 0 and the int
    // cast cannot overflow.
    const int waitMs = static_cast<int>(std::clamp<long long>(wait.count(), 0, 3600 * 1000));
    const int ready = ::poll(fds.data(), fds.size(), waitMs);
    if (ready < 0 && errno != EINTR) return;

    if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        // Reading resets the eventfd counter to zero, so the next poll can block again.
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    // Tasks posted so far; those they post run in the next turn.
    std::deque<std::function<void()>> tasks;
    {
        const std::lock_guard lock(mutex_);
        // The queue is swapped out under the lock and run unlocked, so a task may call post()
        // without deadlocking.
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();

    // Sources that are ready or due. A callback may remove watches: the list is looked up anew.
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < polled.size(); ++i) {
        Watch* w = polled[i];
        // An earlier callback may have destroyed this watch; the membership check keeps its
        // pointer from being used.
        if (std::find(watches_.begin(), watches_.end(), w) == watches_.end()) continue;
        // Any revents counts as ready, including POLLERR and POLLHUP.
        const bool readyFd = fds[1 + i].revents != 0;
        const bool due = w->due() && *w->due() <= now;
        if (!readyFd && !due) continue;
        w->source().process();
        if (std::find(watches_.begin(), watches_.end(), w) != watches_.end()) w->rearm();
    }
    // This pass covers sources without a descriptor, driven only by their deadline. It iterates
    // over a copy because process() may add or remove watches.
    for (Watch* w : std::vector<Watch*>(watches_)) {
        if (w->source().fd() >= 0 || !w->due() || *w->due() > now) continue;
        if (std::find(watches_.begin(), watches_.end(), w) == watches_.end()) continue;
        w->source().process();
        if (std::find(watches_.begin(), watches_.end(), w) != watches_.end()) w->rearm();
    }
    for (size_t i = 0; i < described.size(); ++i) {
        if (fds[1 + polled.size() + i].revents == 0) continue;
        const auto found = descriptors_.find(described[i]);
        if (found == descriptors_.end()) continue;
        // The callback is copied before the call, so it may replace or remove its own entry
        // through watchDescriptor.
        const std::function<void()> callback = found->second;
        callback();
    }
    // Timers that are due, earliest first; one that a callback stops or restarts is looked up
    // anew each time.
    for (;;) {
        // timers_ is keyed by id, not by time, so the earliest timer is found by a linear search
        // each round.
        auto first = std::min_element(
            timers_.begin(), timers_.end(),
            [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
        if (first == timers_.end() || first->second.due > Clock::now()) break;
        // The entry is moved out and erased before firing, so fire may start, stop or destroy any
        // timer without invalidating an iterator. Because now() is taken afresh, a timer that fell
        // due during earlier callbacks also fires this turn.
        std::function<void()> fire = std::move(first->second.fire);
        timers_.erase(first);
        fire();
    }
}

}  // namespace tavex
