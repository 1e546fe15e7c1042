/*
 * Adapts EventLoop to Qt. Posted tasks become queued calls on a private QObject living on the
 * constructing thread, timers wrap a single-shot QTimer, and source watches hand off to
 * QtPollableDriver. forThisThread keeps one such loop per thread.
 */
#include "QtEventLoop.h"

#include <QMetaObject>
#include <QTimer>
#include <utility>

#include "QtPollableDriver.h"

namespace tavex {

namespace {

class QtLoopTimer : public LoopTimer {
  public:
    QtLoopTimer() {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The callback may start the timer again, replacing itself.
            std::function<void()> fire = std::move(fire_);
            fire_ = nullptr;
            if (fire) fire();
        });
    }
    void start(int milliseconds, std::function<void()> fire) override {
        fire_ = std::move(fire);
        // A negative delay becomes 0, firing on a later turn of Qt's loop.
        timer_.start(std::max(0, milliseconds));
    }
    void stop() override {
        timer_.stop();
        fire_ = nullptr;
    }

  private:
    QTimer timer_;
    std::function<void()> fire_;
};

class QtSourceWatch : public SourceWatch {
  public:
    // Armed at once, so the notifiers and the timer match what the source wants from the start.
    explicit QtSourceWatch(PollableSource& source) : driver_(source) { driver_.rearm(); }
    void rearm() override { driver_.rearm(); }

  private:
    QtPollableDriver driver_;
};

}  // namespace

QtEventLoop::QtEventLoop() : context_(std::make_unique<QObject>()) {}

QtEventLoop::~QtEventLoop() = default;

void QtEventLoop::post(std::function<void()> task) {
    // The queued connection defers the task to a later event-loop turn on context_'s thread, even
    // when post is called from that same thread.
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

std::unique_ptr<LoopTimer> QtEventLoop::makeTimer() {
    return std::make_unique<QtLoopTimer>();
}

std::unique_ptr<SourceWatch> QtEventLoop::watch(PollableSource& source) {
    return std::make_unique<QtSourceWatch>(source);
}

QtEventLoop& QtEventLoop::useForThisThread() {
    QtEventLoop& loop = forThisThread();
    // Registers the loop for currentLoop(); repeated calls register the same per-thread loop.
    EventLoop::setCurrent(&loop);
    return loop;
}

QtEventLoop& QtEventLoop::forThisThread() {
    // thread_local: one loop is made on each thread's first call and destroyed at that thread's
    // exit.
    thread_local QtEventLoop loop;
    return loop;
}

}  // namespace tavex
