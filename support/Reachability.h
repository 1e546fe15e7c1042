// Snapshot answers about the device's network: the directly attached network and the route to
// the internet as connection statuses, and the current Wi-Fi network's name. Nothing is
// watched. A snapshot is read when asked and serves the questions asked within kFreshMs of it,
// so that the checks of one command (on a local network? which Wi-Fi?) cost one netlink dump.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "NetworkStateSource.h"

namespace tavex {

class Reachability {
  public:
    static constexpr int kNotReachable = 0;
    static constexpr int kReachableViaCarrier = 1;
    static constexpr int kReachableViaWiFi = 2;
    // How long a snapshot answers further questions: short beside any change a user makes, and
    // the keep-alive's checks are seconds apart.
    static constexpr std::chrono::milliseconds kFreshMs{1000};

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
    std::optional<std::string> currentSSID() const;

    // The next question reads the state afresh (a network change was seen).
    void forget() const;

  private:
    std::optional<NetworkSnapshot> snapshot() const;

    std::shared_ptr<const NetworkStateSource> source_;
    mutable std::mutex mutex_;
    mutable std::optional<NetworkSnapshot> last_;
    mutable std::chrono::steady_clock::time_point lastAt_;
};

}  // namespace tavex
