// Snapshot answers about the device's network: the directly attached network and the route to
// the internet as connection statuses, and the current Wi-Fi network's name. Nothing is
// watched: every answer reads the state afresh when asked.
#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "NetworkStateSource.h"

namespace tavex {

class Reachability {
  public:
    static constexpr int kNotReachable = 0;
    static constexpr int kReachableViaCarrier = 1;
    static constexpr int kReachableViaWiFi = 2;

    explicit Reachability(std::shared_ptr<const NetworkStateSource> source);

    // The one instance over the system's own state, made on first use (thread-safe).
    static Reachability& sharedReachability();

    // 2 when a link is up, not loopback, not a carrier data link, uses Ethernet framing (Wi-Fi
    // or wired) and holds an IPv4 address; else 0.
    int localWiFiConnectionStatus() const;
    // 0 without an IPv4 default route over a link that is up; 1 when that link is a carrier
    // data link; else 2.
    int internetConnectionStatus() const;
    // The network name of the first wireless link that is associated; no value when there is
    // none (never the empty text).
    std::optional<QString> currentSSID() const;

  private:
    std::shared_ptr<const NetworkStateSource> source_;
};

}  // namespace tavex
