// The system's network state on Linux: links, addresses and the default route from rtnetlink,
// device types from sysfs, and the Wi-Fi network name from nl80211. Every netlink wait is
// bounded; each call uses sockets of its own, so calls from different threads do not meet.
#pragma once

#include <chrono>

#include "NetworkStateSource.h"

namespace tavex {

class LinuxNetworkState : public NetworkStateSource {
  public:
    // `replyTimeout` bounds each wait for a netlink reply.
    explicit LinuxNetworkState(std::chrono::milliseconds replyTimeout = std::chrono::seconds(2));

    std::optional<NetworkSnapshot> snapshot() const override;
    // No value as well when the kernel has no nl80211 (no Wi-Fi support at all).
    std::optional<std::string> ssid(const std::string& interfaceName) const override;

  private:
    std::chrono::milliseconds replyTimeout_;
};

}  // namespace tavex
