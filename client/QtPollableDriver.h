// Runs a Qt-free event source (NetworkManager's connectivity watcher, for one) in Qt's event
// loop: a QSocketNotifier on its descriptor for reading, another for writing while it has
// output queued, and a single-shot timer for its timeout; after each process() all three are
// set again from what the source then wants.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>

#include "PollableSource.h"

class QSocketNotifier;

namespace tavex {

class QtPollableDriver : public QObject {
    Q_OBJECT
  public:
    // `source` is not owned and must outlive the driver. Call rearm() after starting the source
    // (and after stopping or restarting it outside its own callbacks).
    explicit QtPollableDriver(PollableSource& source, QObject* parent = nullptr);
    ~QtPollableDriver() override;

    void rearm();

  private:
    void onActivity();

    PollableSource& source_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> read_;
    std::unique_ptr<QSocketNotifier> write_;
    QTimer timer_;
};

}  // namespace tavex
