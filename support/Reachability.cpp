/*
 * Answers network questions from a NetworkSnapshot taken from the source. snapshot() reuses the
 * last one for kFreshMs under the mutex, and forget() drops it early. Each question takes one
 * snapshot and derives its status from the links in it.
 */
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

std::optional<NetworkSnapshot> Reachability::snapshot() const {
    // Without a source, every question answers 0 or no value.
    if (!source_) return std::nullopt;
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // For example, a snapshot read at t=0 serves calls up to t=999 ms, and a call at 1000 ms reads
    // again. When the source gave no snapshot, last_ stays empty, so the next call tries again.
    if (last_ && now - lastAt_ < kFreshMs) return last_;
    // Read while holding the lock, so callers at the same moment wait for one read instead of each
    // dumping the state.
    last_ = source_->snapshot();
    lastAt_ = now;
    return last_;
}

void Reachability::forget() const {
    const std::lock_guard lock(mutex_);
    last_.reset();
}

int Reachability::localWiFiConnectionStatus() const {
    const std::optional<NetworkSnapshot> snap = snapshot();
    if (!snap) return kNotReachable;
    const bool attached = std::any_of(snap->links.begin(), snap->links.end(), [](const auto& l) {
        return l.up && !l.loopback && !l.cellular && l.ethernetClass && l.hasIpv4;
    });
    return attached ? kReachableViaWiFi : kNotReachable;
}

int Reachability::internetConnectionStatus() const {
    const std::optional<NetworkSnapshot> snap = snapshot();
    if (!snap || !snap->defaultRouteInterface) return kNotReachable;
    const auto link = std::find_if(snap->links.begin(), snap->links.end(), [&](const auto& l) {
        return l.name == *snap->defaultRouteInterface;
    });
    // The route's interface must be among the links and up; one missing from the dump also counts
    // as unreachable.
    if (link == snap->links.end() || !link->up) return kNotReachable;
    return link->cellular ? kReachableViaCarrier : kReachableViaWiFi;
}

std::optional<std::string> Reachability::currentSSID() const {
    const std::optional<NetworkSnapshot> snap = snapshot();
    if (!snap) return std::nullopt;
    for (const NetworkLink& link : snap->links) {
        if (!link.wireless) continue;
        // An empty name is skipped so the next wireless link is tried.
        std::optional<std::string> name = source_->ssid(link.name);
        if (name && !name->empty()) return name;
    }
    return std::nullopt;
}

}  // namespace tavex
