#include "QtPollableDriver.h"

#include <QSocketNotifier>

namespace tavex {

namespace {

// rearm() runs from a notifier's own signal when the source stopped itself in a callback: the
// notifier is switched off now and deleted once the signal has returned.
void retire(std::unique_ptr<QSocketNotifier>& notifier) {
    if (!notifier) return;
    notifier->setEnabled(false);
    notifier.release()->deleteLater();
}

}  // namespace

QtPollableDriver::QtPollableDriver(PollableSource& source, QObject* parent)
    : QObject(parent), source_(source) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &QtPollableDriver::onActivity);
}

QtPollableDriver::~QtPollableDriver() = default;

void QtPollableDriver::rearm() {
    const int fd = source_.fd();
    if (fd != fd_) {
        retire(read_);
        retire(write_);
        fd_ = fd;
        if (fd_ >= 0) {
            read_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
            write_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
            connect(read_.get(), &QSocketNotifier::activated, this, &QtPollableDriver::onActivity);
            connect(write_.get(), &QSocketNotifier::activated, this, &QtPollableDriver::onActivity);
        }
    }
    if (fd_ < 0) {
        timer_.stop();
        return;
    }
    // Notifiers are level-triggered: one left on for an event the source does not want would
    // fire at every turn of the loop (a socket is nearly always writable).
    const short events = source_.events();
    read_->setEnabled((events & POLLIN) != 0);
    write_->setEnabled((events & POLLOUT) != 0);
    const int wait = source_.timeoutMs();
    if (wait >= 0)
        timer_.start(wait);
    else
        timer_.stop();
}

void QtPollableDriver::onActivity() {
    source_.process();
    rearm();
}

}  // namespace tavex
