// Wakes the keep-alive when the machine may have joined a new network.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PollableSource.h"

struct nl_sock;

namespace tavex {

// Watches the kernel's routing socket for changes that may mean a new network: a link that comes
// up, an IPv4 address added, a default route added, changed or removed. A PollableSource on its
// netlink socket, driven by the owner's loop (EventLoop::watch) on one thread; it wakes only when
// the kernel sends something. It only reports: callers debounce. Owns its socket; stop() or the
// destructor closes it (rearm the watch after a start or a stop made outside process()).
class NetworkChangeMonitor : public PollableSource {
  public:
    enum class Change { LinkUp, Ipv4AddressAdded, DefaultRouteChanged };
    // At most once per kind for each batch the kernel delivers; may stop or destroy the monitor.
    using Listener = std::function<void(Change what)>;

    explicit NetworkChangeMonitor(Listener listener = nullptr);
    ~NetworkChangeMonitor() override;
    NetworkChangeMonitor(const NetworkChangeMonitor&) = delete;
    NetworkChangeMonitor& operator=(const NetworkChangeMonitor&) = delete;

    void setListener(Listener listener) { listener_ = std::move(listener); }

    // Opens and subscribes the socket and learns which links are already up; false (with a
    // reason) when that is not possible — callers then keep to their interval. Starting a running
    // monitor does nothing and returns true.
    bool start(std::string* error = nullptr);
    void stop();
    bool isRunning() const { return sock_ != nullptr; }

    // PollableSource: the socket while running, read when it is readable.
    int fd() const override;
    short events() const override { return POLLIN; }
    int timeoutMs() const override { return -1; }
    void process() override { onReadable(); }

    // The name of a change, for a log line.
    static const char* name(Change what);

    // Reads one buffer of netlink messages (as the kernel sends them) and says which of them are
    // changes worth a check, one entry per such message in buffer order. `linksUp` remembers which
    // interface indexes were up, so that a link that was already up (a flag or statistics update)
    // is not reported again. Malformed messages are skipped; nothing past `length` is read.
    static std::vector<Change> classify(const void* data, size_t length, std::set<int>& linksUp);

  private:
    void onReadable();
    bool loadLinks(std::string* error);

    Listener listener_;
    nl_sock* sock_ = nullptr;
    // Cleared when the monitor goes, so a batch stops once a listener has destroyed it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::set<int> linksUp_;
    std::vector<unsigned char> buffer_;
};

}  // namespace tavex
