// What the login flow asks of the network: is the device on a local network it can log in on,
// is there a route to the internet, and what is the Wi-Fi network called.
#pragma once

#include <optional>
#include <string>

#include "Reachability.h"

namespace tavex {

class WiFiChecker {
  public:
    // Over the system's own state.
    WiFiChecker();
    // Over a given reachability layer (tests); it must outlive this object.
    explicit WiFiChecker(const Reachability& reachability);

    // True when the directly attached network is reachable (Wi-Fi or wired).
    bool isWiFiEnable() const;
    // True when there is any route to the internet, a carrier data link included.
    bool isNetWorkOK() const;
    // The current Wi-Fi network's name, or no value. Safe to call from a worker thread.
    std::optional<std::string> currentSSID() const;

  private:
    const Reachability& reachability_;
};

}  // namespace tavex
