#include "Reachability.h"

#include <algorithm>
#include <utility>

#include "LinuxNetworkState.h"

namespace tavex {

Reachability::Reachability(std::shared_ptr<const NetworkStateSource> source)
    : source_(std::move(source)) {}

Reachability& Reachability::sharedReachability() {
    static Reachability shared(std::make_shared<LinuxNetworkState>());
    return shared;
}

int Reachability::localWiFiConnectionStatus() const {
    if (!source_) return kNotReachable;
    const std::optional<NetworkSnapshot> snap = source_->snapshot();
    if (!snap) return kNotReachable;
    const bool attached = std::any_of(snap->links.begin(), snap->links.end(), [](const auto& l) {
        return l.up && !l.loopback && !l.cellular && l.ethernetClass && l.hasIpv4;
    });
    return attached ? kReachableViaWiFi : kNotReachable;
}

int Reachability::internetConnectionStatus() const {
    if (!source_) return kNotReachable;
    const std::optional<NetworkSnapshot> snap = source_->snapshot();
    if (!snap || !snap->defaultRouteInterface) return kNotReachable;
    const auto link = std::find_if(snap->links.begin(), snap->links.end(), [&](const auto& l) {
        return l.name == *snap->defaultRouteInterface;
    });
    if (link == snap->links.end() || !link->up) return kNotReachable;
    return link->cellular ? kReachableViaCarrier : kReachableViaWiFi;
}

std::optional<QString> Reachability::currentSSID() const {
    if (!source_) return std::nullopt;
    const std::optional<NetworkSnapshot> snap = source_->snapshot();
    if (!snap) return std::nullopt;
    for (const NetworkLink& link : snap->links) {
        if (!link.wireless) continue;
        std::optional<QString> name = source_->ssid(link.name);
        if (name && !name->isEmpty()) return name;
    }
    return std::nullopt;
}

}  // namespace tavex
