// The client layer's event loop over Qt's: tasks queued to the thread's event dispatcher,
// QTimer for timers, QtPollableDriver for sources. The window makes one on its GUI thread.
#pragma once

#include <QObject>
#include <memory>

#include "EventLoop.h"

namespace tavex {

class QtEventLoop : public EventLoop {
  public:
    // Tasks run on the thread that makes the loop.
    QtEventLoop();
    ~QtEventLoop() override;

    void post(std::function<void()> task) override;
    std::unique_ptr<LoopTimer> makeTimer() override;
    std::unique_ptr<SourceWatch> watch(PollableSource& source) override;

    // The calling thread's Qt loop, made on first use and kept for the thread's life.
    static QtEventLoop& forThisThread();
    // Names it as the calling thread's EventLoop (EventLoop::setCurrent): what a front on Qt
    // does on its GUI thread, once its application object exists.
    static QtEventLoop& useForThisThread();

  private:
    std::unique_ptr<QObject> context_;
};

}  // namespace tavex
