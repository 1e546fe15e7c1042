/*
 * Answers each network question by forwarding it to one Reachability layer held by reference, the
 * shared system one by default.
 */
#include "WiFiChecker.h"

namespace tavex {

WiFiChecker::WiFiChecker() : reachability_(Reachability::sharedReachability()) {}

WiFiChecker::WiFiChecker(const Reachability& reachability) : reachability_(reachability) {}

bool WiFiChecker::isWiFiEnable() const {
    // Any other local status gives false.
    return reachability_.localWiFiConnectionStatus() == Reachability::kReachableViaWiFi;
}

bool WiFiChecker::isNetWorkOK() const {
    return reachability_.internetConnectionStatus() != Reachability::kNotReachable;
}

std::optional<std::string> WiFiChecker::currentSSID() const {
    return reachability_.currentSSID();
}

}  // namespace tavex
