/*
 * Checks reachability answers two ways. Table-driven cases run Reachability and WiFiChecker over a
 * fake NetworkStateSource whose snapshot and SSID map each case fills in. Further tests hold
 * LinuxNetworkState and a default WiFiChecker against what sysfs, /proc/net/route and getifaddrs
 * report on the running machine. The fake counts its snapshot and ssid calls, so a test can check
 * how often a Reachability reads the source. The tests expect one reading to serve every question
 * until forget() is called, so each case builds its own fake and its own Reachability.
 */
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "LinuxNetworkState.h"
#include "Reachability.h"
#include "WiFiChecker.h"

namespace tavex {
namespace {

// Answers from fields the test sets directly: snapshot() returns `state` as it is (nullopt models
// an unreadable system), and ssid() looks the name up in `ssids`, giving nullopt for any name not
// in the map.
class FakeNetworkState : public NetworkStateSource {
  public:
    std::optional<NetworkSnapshot> state;
    std::map<std::string, std::string> ssids;  // interface -> associated network
    // Mutable because both overrides are const, yet each call must still be counted.
    mutable int ssidQueries = 0;
    mutable int snapshots = 0;

    std::optional<NetworkSnapshot> snapshot() const override {
        ++snapshots;
        return state;
    }
    std::optional<std::string> ssid(const std::string& name) const override {
        ++ssidQueries;
        auto it = ssids.find(name);
        if (it == ssids.end()) return std::nullopt;
        return it->second;
    }
};

NetworkLink loopback() {
    NetworkLink l;
    l.name = "lo";
    l.up = l.loopback = l.hasIpv4 = true;
    return l;
}
// A wireless link also has Ethernet class, so only the `wireless` flag tells it apart from
// wired(); `up` false models a link that is not associated.
NetworkLink wifi(bool up = true, bool ipv4 = true) {
    NetworkLink l;
    l.name = "wlp2s0";
    l.up = up;
    l.ethernetClass = l.wireless = true;
    l.hasIpv4 = ipv4;
    return l;
}
NetworkLink wired(bool ipv4 = true) {
    NetworkLink l;
    l.name = "enp3s0";
    l.up = l.ethernetClass = true;
    l.hasIpv4 = ipv4;
    return l;
}
// A cellular link is up with IPv4; ethernetFraming lets a case check that Ethernet class alone
// does not make a cellular link count as the local network.
NetworkLink carrier(bool ethernetFraming) {
    NetworkLink l;
    l.name = "wwan0";
    l.up = l.cellular = l.hasIpv4 = true;
    l.ethernetClass = ethernetFraming;  // some modems present Ethernet framing
    return l;
}

// `local` and `internet` are the expected integer statuses; the loop also maps them to
// WiFiChecker's booleans, local == 2 to isWiFiEnable and any nonzero internet to isNetWorkOK.
struct Case {
    const char* what;
    std::optional<NetworkSnapshot> state;
    std::map<std::string, std::string> ssids;
    int local;
    int internet;
    std::optional<std::string> ssid;
};

// The cases separate the two questions. For example, wired plus carrier with the route over wwan0
// expects local 2 but internet 1, and a default route over a down Wi-Fi link expects internet 0
// even though a wired link is up. An SSID mapped to "" must come back as nullopt.
TEST(Reachability, OverFakeInterfaceLists) {
    const Case cases[] = {
        {"wi-fi with ssid",
         NetworkSnapshot{{loopback(), wifi()}, std::string("wlp2s0")},
         {{"wlp2s0", "CampusNet"}},
         2,
         2,
         std::string("CampusNet")},
        {"wired only",
         NetworkSnapshot{{loopback(), wired()}, std::string("enp3s0")},
         {},
         2,
         2,
         std::nullopt},
        {"loopback only", NetworkSnapshot{{loopback()}, std::nullopt}, {}, 0, 0, std::nullopt},
        {"carrier only",
         NetworkSnapshot{{loopback(), carrier(false)}, std::string("wwan0")},
         {},
         0,
         1,
         std::nullopt},
        {"carrier with ethernet framing",
         NetworkSnapshot{{carrier(true)}, std::string("wwan0")},
         {},
         0,
         1,
         std::nullopt},
        {"wi-fi not associated",
         NetworkSnapshot{{loopback(), wifi(false)}, std::nullopt},
         {},
         0,
         0,
         std::nullopt},
        {"wired without ipv4",
         NetworkSnapshot{{wired(false)}, std::nullopt},
         {},
         0,
         0,
         std::nullopt},
        {"wired and carrier, route over carrier",
         NetworkSnapshot{{wired(), carrier(false)}, std::string("wwan0")},
         {},
         2,
         1,
         std::nullopt},
        {"default route over a link that is down",
         NetworkSnapshot{{wifi(false), wired()}, std::string("wlp2s0")},
         {},
         2,
         0,
         std::nullopt},
        {"empty ssid is no ssid",
         NetworkSnapshot{{wifi()}, std::string("wlp2s0")},
         {{"wlp2s0", ""}},
         2,
         2,
         std::nullopt},
        {"state unreadable", std::nullopt, {}, 0, 0, std::nullopt},
    };
    // A fresh fake per case keeps one case's state and call counts from reaching the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fake = std::make_shared<FakeNetworkState>();
        fake->state = c.state;
        fake->ssids = c.ssids;
        Reachability reachability(fake);
        EXPECT_EQ(reachability.localWiFiConnectionStatus(), c.local);
        EXPECT_EQ(reachability.internetConnectionStatus(), c.internet);
        EXPECT_EQ(reachability.currentSSID(), c.ssid);

        // WiFiChecker built on the same Reachability must give the same answers, reduced to
        // booleans.
        WiFiChecker checker(reachability);
        EXPECT_EQ(checker.isWiFiEnable(), c.local == 2);
        EXPECT_EQ(checker.isNetWorkOK(), c.internet != 0);
        EXPECT_EQ(checker.currentSSID(), c.ssid);
    }
}

// Links come in the order wired, wlp2s0 (no SSID entry), wlan1. The wired link has a map entry
// that must never be asked for. Two queries are therefore expected: wlp2s0, which misses, then
// wlan1, which gives "Upstairs".
TEST(Reachability, SsidComesFromTheFirstAssociatedWirelessLink) {
    auto fake = std::make_shared<FakeNetworkState>();
    NetworkLink second = wifi();
    second.name = "wlan1";
    fake->state = NetworkSnapshot{{wired(), wifi(), second}, std::nullopt};
    fake->ssids = {{"wlan1", "Upstairs"}, {"enp3s0", "not a wireless link"}};
    EXPECT_EQ(Reachability(fake).currentSSID(), std::string("Upstairs"));
    EXPECT_EQ(fake->ssidQueries, 2) << "only wireless links are asked";
}

// The checks before one login (a local network? which Wi-Fi?) read the links once; a network
// change makes the next question read them again.
TEST(Reachability, OneReadingAnswersTheQuestionsAskedTogether) {
    auto fake = std::make_shared<FakeNetworkState>();
    fake->state = NetworkSnapshot{{wifi()}, std::string("wlp2s0")};
    fake->ssids = {{"wlp2s0", "CampusNet"}};
    // const on purpose: forget() and the cached reading must work through a const Reachability.
    const Reachability reachability(fake);
    EXPECT_EQ(reachability.localWiFiConnectionStatus(), 2);
    EXPECT_EQ(reachability.internetConnectionStatus(), 2);
    EXPECT_EQ(reachability.currentSSID(), std::string("CampusNet"));
    // Three questions, one snapshot: the first answer's reading serves the other two.
    EXPECT_EQ(fake->snapshots, 1);

    fake->state = std::nullopt;  // the link went away
    // Without forget() the cached snapshot would still answer 2 after the state went away.
    reachability.forget();
    EXPECT_EQ(reachability.localWiFiConnectionStatus(), 0);
    EXPECT_EQ(fake->snapshots, 2);
}

// What this machine's kernel says, read without netlink, to hold the real source against.
std::set<std::string> sysfsLinks() {
    // The error_code overload means a missing or unreadable /sys/class/net gives an empty set
    // instead of throwing; callers skip the comparison in that case.
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ignored))
        names.insert(entry.path().filename().string());
    return names;
}

// A file that cannot be opened gives an empty string, which no caller's comparison accepts.
std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Reads the kernel route table. Columns are Iface, Destination, Gateway, Flags (hex), RefCnt, Use,
// Metric, Mask. The result is the interface of the up default route with the lowest metric. It is
// nullopt when the file cannot be opened or no such route exists.
std::optional<std::string> procDefaultRoute() {
    std::ifstream file("/proc/net/route");
    if (!file) return std::nullopt;
    std::optional<std::string> best;
    unsigned long long bestMetric = ~0ULL;
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        // Lines with fewer than eight fields are skipped, so indices 0 to 7 below are always
        // present.
        if (f.size() < 8) continue;
        // Destination and mask 0, route up.
        if (f[1] != "00000000" || f[7] != "00000000") continue;
        // Bit 0x1 of the flags is RTF_UP; a default route that is not up does not count.
        if (!(std::stoul(f[3], nullptr, 16) & 0x1)) continue;
        const unsigned long long metric = std::stoull(f[6]);
        // Strict less-than: among routes with equal metrics, the first one listed wins.
        if (!best || metric < bestMetric) {
            best = f[0];
            bestMetric = metric;
        }
    }
    return best;
}

TEST(LinuxNetworkState, AgreesWithSysfsAndTheRouteTable) {
    LinuxNetworkState state;
    const std::optional<NetworkSnapshot> snap = state.snapshot();
    ASSERT_TRUE(snap.has_value()) << "rtnetlink could not be read";

    std::set<std::string> names;
    for (const NetworkLink& link : snap->links) {
        names.insert(link.name);
        if (link.name == "lo") {
            EXPECT_TRUE(link.loopback);
            // Loopback must never be reported as Ethernet class, or it could pass as a local
            // network.
            EXPECT_FALSE(link.ethernetClass);
        }
    }
    const std::set<std::string> fromSysfs = sysfsLinks();
    // Compared only when sysfs could be read; an empty set means no second opinion is available.
    if (!fromSysfs.empty()) {
        EXPECT_EQ(names, fromSysfs);
    }
    EXPECT_TRUE(names.count("lo"));
    // Both sides are nullopt on a machine without a default route, and that counts as agreement.
    EXPECT_EQ(snap->defaultRouteInterface, procDefaultRoute());
}

// Whether a link qualifies as the local network, read through getifaddrs and sysfs instead of
// rtnetlink.
bool localNetworkByOtherMeans() {
    // A link counts when it has an IPv4 address, is up and running, is not loopback, has sysfs
    // type exactly "1\n" (ARPHRD_ETHER), and has no DEVTYPE=wwan in its uevent. That last rule
    // excludes modems with Ethernet framing, as the carrier case does. The function gives false if
    // getifaddrs fails.
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    // The loop stops at the first qualifying entry; freeifaddrs runs either way once getifaddrs
    // has succeeded.
    for (struct ifaddrs* it = list; it && !found; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
        const unsigned flags = it->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        const std::string dir = std::string("/sys/class/net/") + it->ifa_name;
        // A missing type file reads as "" and the link is skipped.
        if (fileText(dir + "/type") != "1\n") continue;
        if (fileText(dir + "/uevent").find("DEVTYPE=wwan") != std::string::npos) continue;
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

TEST(LinuxNetworkState, LocalNetworkAnswerAgreesWithGetifaddrs) {
    // A default-constructed WiFiChecker reads the system's own state.
    EXPECT_EQ(WiFiChecker().isWiFiEnable(), localNetworkByOtherMeans());
}

TEST(LinuxNetworkState, NoSsidWithoutAnAssociatedWirelessLink) {
    LinuxNetworkState state;
    // Not wireless, or not there at all: no name and no hang, with or without nl80211.
    EXPECT_EQ(state.ssid("lo"), std::nullopt);
    EXPECT_EQ(state.ssid("no-such-if0"), std::nullopt);
    EXPECT_EQ(state.ssid(""), std::nullopt);
    // Forty characters exceed the kernel's IFNAMSIZ of 16, so this name cannot belong to any link.
    EXPECT_EQ(state.ssid(std::string(40, 'x')), std::nullopt);

    bool anyWireless = false;
    // A phy80211 entry in a link's sysfs directory marks it as wireless.
    for (const std::string& name : sysfsLinks())
        anyWireless =
            anyWireless || std::filesystem::exists("/sys/class/net/" + name + "/phy80211");
    WiFiChecker checker;  // the system's own state
    // Only on a machine with no wireless link is the SSID known to be absent.
    if (!anyWireless) {
        EXPECT_EQ(checker.currentSSID(), std::nullopt);
    }
    // The answers come back (whatever they are) on a machine without Wi-Fi too.
    (void)checker.isWiFiEnable();
    (void)checker.isNetWorkOK();
}

}  // namespace
}  // namespace tavex
