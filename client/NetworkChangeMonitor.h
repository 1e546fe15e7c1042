// Wakes the keep-alive when the machine may have joined a new network.
#pragma once

#include <QObject>
#include <QString>
#include <cstddef>
#include <set>
#include <vector>

class QSocketNotifier;
struct nl_sock;

namespace tavex {

// Watches the kernel's routing socket for changes that may mean a new network: a link that comes
// up, an IPv4 address added, a default route added, changed or removed. One QObject on the thread
// that made it; it wakes only when the kernel sends something. It only reports: callers debounce.
// Owns its netlink socket and the notifier on it; stop() or the destructor releases both.
class NetworkChangeMonitor : public QObject {
    Q_OBJECT
  public:
    explicit NetworkChangeMonitor(QObject* parent = nullptr);
    ~NetworkChangeMonitor() override;

    // Opens and subscribes the socket and learns which links are already up; false (with a
    // reason) when that is not possible — callers then keep to their interval. Starting a running
    // monitor does nothing and returns true.
    bool start(QString* error = nullptr);
    void stop();
    bool isRunning() const { return sock_ != nullptr; }

    enum class Change { LinkUp, Ipv4AddressAdded, DefaultRouteChanged };
    Q_ENUM(Change)

    // Reads one buffer of netlink messages (as the kernel sends them) and says which of them are
    // changes worth a check, one entry per such message in buffer order. `linksUp` remembers which
    // interface indexes were up, so that a link that was already up (a flag or statistics update)
    // is not reported again. Malformed messages are skipped; nothing past `length` is read.
    static std::vector<Change> classify(const void* data, size_t length, std::set<int>& linksUp);

  signals:
    // At most once per kind for each batch the kernel delivers.
    void changed(tavex::NetworkChangeMonitor::Change what);

  private:
    void onReadable();
    bool loadLinks(QString* error);

    nl_sock* sock_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    std::set<int> linksUp_;
    std::vector<unsigned char> buffer_;
};

}  // namespace tavex
