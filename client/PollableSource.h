// Something an owner's event loop drives without knowing what it is: poll() its descriptor for
// events(), and call process() when the descriptor is ready or when timeoutMs() has passed. A
// poll() loop drives it with pollOnce() (the command line's PollLoop); the window drives it in
// Qt's loop (QtPollableDriver).
#pragma once

#include <poll.h>

#include <algorithm>

namespace tavex {

class PollableSource {
  public:
    virtual ~PollableSource() = default;
    // The descriptor to watch; -1 when there is none (nothing to wait for).
    virtual int fd() const = 0;
    // poll() events to wait for (POLLIN, POLLOUT).
    virtual short events() const = 0;
    // Milliseconds until process() must be called even if the descriptor stays quiet; -1 for no
    // such time, 0 for at once.
    virtual int timeoutMs() const = 0;
    // Does what is pending: reads, writes, timers. Never blocks.
    virtual void process() = 0;
};

// One turn of a poll() loop over `source`, waiting at most `maxWaitMs` (and less when the source
// has a timeout sooner). Returns false when the source has no descriptor.
inline bool pollOnce(PollableSource& source, int maxWaitMs) {
    const int fd = source.fd();
    if (fd < 0) return false;
    int wait = source.timeoutMs();
    wait = wait < 0 ? maxWaitMs : std::min(wait, maxWaitMs);
    pollfd p{fd, source.events(), 0};
    ::poll(&p, 1, wait);
    source.process();
    return true;
}

}  // namespace tavex
