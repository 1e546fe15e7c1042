/*
 * Checks that a factory-made engine starts with empty texts, is offline and has nothing to close,
 * and that the device-id and gateway setters store exactly what they are given. It also checks
 * that the machine's device identifier list matches one rebuilt here from getifaddrs, and that the
 * configured factory yields the concrete engine with its settings and defaults.
 */
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <memory>
#include <set>

#include "TavexAuth.h"

namespace {

TEST(Engine, FreshEngineState) {
    ITavexAuth* auth = createTavexAuth();
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->getMessage(), "");
    EXPECT_EQ(auth->getBoundIp(), "");
    EXPECT_EQ(auth->getBoundMac(), "");
    EXPECT_EQ(auth->getGateway(), "");
    EXPECT_EQ(auth->getFlowText(), "");
    EXPECT_EQ(auth->getTimeText(), "");
    EXPECT_FALSE(auth->isOnline());
    EXPECT_EQ(auth->closeConnections(), 0);
    // A second call on an engine with nothing open still returns 0.
    EXPECT_EQ(auth->closeConnections(), 0);

    auth->setDeviceId("abc");
    EXPECT_EQ(auth->getDeviceIds(), "m1=abc");
    // An empty id still produces the "m1=" entry, just with no value.
    auth->setDeviceId("");
    EXPECT_EQ(auth->getDeviceIds(), "m1=");
    // The 13-byte string carries an embedded NUL before "x", so the getter must return all bytes
    // rather than stop at the NUL.
    auth->setGateway(std::string("10.0.0.1:80\0x", 13));
    EXPECT_EQ(auth->getGateway(), std::string("10.0.0.1:80\0x", 13));
    destroyTavexAuth(auth);
    // Destroying a null pointer is expected to return quietly.
    destroyTavexAuth(nullptr);
}

// The same list, built independently from getifaddrs: up, IPv4, not "lo", real hardware address,
// in the order the interfaces are listed.
std::string expectedDeviceIds() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::vector<std::string> upWithIpv4;
    for (auto* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP))
            continue;
        std::string name = it->ifa_name;
        // An alias such as "eth0:1" is cut back to "eth0".
        name = name.substr(0, name.find(':'));
        // Only neighbouring repeats are dropped, so several IPv4 entries listed together give one
        // name.
        if (upWithIpv4.empty() || upWithIpv4.back() != name) upWithIpv4.push_back(name);
    }
    std::string ids;
    int n = 0;
    for (const auto& name : upWithIpv4) {
        if (name == "lo") continue;
        for (auto* it = list; it; it = it->ifa_next) {
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || name != it->ifa_name)
                continue;
            auto* ll = reinterpret_cast<sockaddr_ll*>(it->ifa_addr);
            // A hardware address shorter than 6 bytes gives no id for that interface.
            if (ll->sll_halen < 6) break;
            char mac[18];
            std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", ll->sll_addr[0],
                          ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
                          ll->sll_addr[5]);
            // An all-zero address is skipped without using a number, so ids read "m1=..&m2=..".
            if (std::string(mac) != "00:00:00:00:00:00")
                ids += (n ? "&m" : "m") + std::to_string(n + 1) + "=" + mac, ++n;
            break;
        }
    }
    freeifaddrs(list);
    return ids;
}

TEST(Engine, DeviceIdentifierListFromThisMachine) {
    std::unique_ptr<ITavexAuth> auth(createTavexAuth());
    EXPECT_EQ(auth->getDeviceIds(), expectedDeviceIds());
}

TEST(Engine, ConfiguredFactoryKeepsTheInterface) {
    EngineConfig cfg;
    cfg.probeHost = "127.0.0.1";
    cfg.probePort = 18080;
    std::unique_ptr<ITavexAuth> auth(createTavexAuth(cfg));
    // The cast fails unless the configured factory returns the concrete engine.
    auto* engine = dynamic_cast<TavexAuth*>(auth.get());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->config().probeHost, "127.0.0.1");
    EXPECT_EQ(engine->config().tlsPort, 443u);
    EXPECT_EQ(EngineConfig{}.timePort, 123u);
}

}  // namespace
