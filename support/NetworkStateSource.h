// Where the network state comes from: a narrow interface so that the reachability answers can
// be computed over the system's real links or over a list made up by a test.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavex {

struct NetworkLink {
    std::string name;
    bool up = false;  // administratively up and with a carrier (IFF_UP, IFF_RUNNING)
    bool loopback = false;
    bool ethernetClass = false;  // Ethernet framing: wired Ethernet and Wi-Fi alike
    bool wireless = false;       // an 802.11 interface
    bool cellular = false;       // a carrier data link (device type "wwan")
    bool hasIpv4 = false;        // holds at least one IPv4 address
};

struct NetworkSnapshot {
    std::vector<NetworkLink> links;                    // in the system's order
    std::optional<std::string> defaultRouteInterface;  // the link of the IPv4 default route
};

class NetworkStateSource {
  public:
    virtual ~NetworkStateSource() = default;
    // The links and the default route as they are now; no value when they cannot be read.
    virtual std::optional<NetworkSnapshot> snapshot() const = 0;
    // The name of the network a wireless interface is associated with; no value when it is not
    // associated or the name cannot be read.
    virtual std::optional<std::string> ssid(const std::string& interfaceName) const = 0;
};

}  // namespace tavex
