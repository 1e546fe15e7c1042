// What the Qt-based tests share: running the event loop until something has happened.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <functional>

namespace testutil {

// Runs the event loop until `done` holds or `ms` pass; says whether it holds.
inline bool spinUntil(const std::function<bool()>& done, int ms = 5000) {
    QEventLoop loop;
    QTimer poll, limit;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(5);
    limit.setSingleShot(true);
    limit.start(ms);
    if (!done()) loop.exec();
    return done();
}

}  // namespace testutil
