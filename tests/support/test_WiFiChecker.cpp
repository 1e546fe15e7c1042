#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <map>

#include "LinuxNetworkState.h"
#include "Reachability.h"
#include "WiFiChecker.h"

namespace tavex {
namespace {

class FakeNetworkState : public NetworkStateSource {
  public:
    std::optional<NetworkSnapshot> state;
    std::map<QString, QString> ssids;  // interface -> associated network
    mutable int ssidQueries = 0;

    std::optional<NetworkSnapshot> snapshot() const override { return state; }
    std::optional<QString> ssid(const QString& name) const override {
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
NetworkLink carrier(bool ethernetFraming) {
    NetworkLink l;
    l.name = "wwan0";
    l.up = l.cellular = l.hasIpv4 = true;
    l.ethernetClass = ethernetFraming;  // some modems present Ethernet framing
    return l;
}

struct Case {
    const char* what;
    std::optional<NetworkSnapshot> state;
    std::map<QString, QString> ssids;
    int local;
    int internet;
    std::optional<QString> ssid;
};

TEST(Reachability, OverFakeInterfaceLists) {
    const Case cases[] = {
        {"wi-fi with ssid",
         NetworkSnapshot{{loopback(), wifi()}, QString("wlp2s0")},
         {{"wlp2s0", "CampusNet"}},
         2,
         2,
         QString("CampusNet")},
        {"wired only",
         NetworkSnapshot{{loopback(), wired()}, QString("enp3s0")},
         {},
         2,
         2,
         std::nullopt},
        {"loopback only", NetworkSnapshot{{loopback()}, std::nullopt}, {}, 0, 0, std::nullopt},
        {"carrier only",
         NetworkSnapshot{{loopback(), carrier(false)}, QString("wwan0")},
         {},
         0,
         1,
         std::nullopt},
        {"carrier with ethernet framing",
         NetworkSnapshot{{carrier(true)}, QString("wwan0")},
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
         NetworkSnapshot{{wired(), carrier(false)}, QString("wwan0")},
         {},
         2,
         1,
         std::nullopt},
        {"default route over a link that is down",
         NetworkSnapshot{{wifi(false), wired()}, QString("wlp2s0")},
         {},
         2,
         0,
         std::nullopt},
        {"empty ssid is no ssid",
         NetworkSnapshot{{wifi()}, QString("wlp2s0")},
         {{"wlp2s0", ""}},
         2,
         2,
         std::nullopt},
        {"state unreadable", std::nullopt, {}, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fake = std::make_shared<FakeNetworkState>();
        fake->state = c.state;
        fake->ssids = c.ssids;
        Reachability reachability(fake);
        EXPECT_EQ(reachability.localWiFiConnectionStatus(), c.local);
        EXPECT_EQ(reachability.internetConnectionStatus(), c.internet);
        EXPECT_EQ(reachability.currentSSID(), c.ssid);

        WiFiChecker checker(reachability);
        EXPECT_EQ(checker.isWiFiEnable(), c.local == 2);
        EXPECT_EQ(checker.isNetWorkOK(), c.internet != 0);
        EXPECT_EQ(checker.currentSSID(), c.ssid);
    }
}

TEST(Reachability, SsidComesFromTheFirstAssociatedWirelessLink) {
    auto fake = std::make_shared<FakeNetworkState>();
    NetworkLink second = wifi();
    second.name = "wlan1";
    fake->state = NetworkSnapshot{{wired(), wifi(), second}, std::nullopt};
    fake->ssids = {{"wlan1", "Upstairs"}, {"enp3s0", "not a wireless link"}};
    EXPECT_EQ(Reachability(fake).currentSSID(), QString("Upstairs"));
    EXPECT_EQ(fake->ssidQueries, 2) << "only wireless links are asked";
}

// What this machine's kernel says, read without netlink, to hold the real source against.
QSet<QString> sysfsLinks() {
    const QStringList names = QDir("/sys/class/net").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return QSet<QString>(names.begin(), names.end());
}

std::optional<QString> procDefaultRoute() {
    QFile file("/proc/net/route");
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    std::optional<QString> best;
    qulonglong bestMetric = ~0ULL;
    for (const QByteArray& line : file.readAll().split('\n').mid(1)) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 8) continue;
        // Destination and mask 0, route up.
        if (fields[1] != "00000000" || fields[7] != "00000000") continue;
        if (!(fields[3].toUInt(nullptr, 16) & 0x1)) continue;
        const qulonglong metric = fields[6].toULongLong();
        if (!best || metric < bestMetric) {
            best = QString::fromLatin1(fields[0]);
            bestMetric = metric;
        }
    }
    return best;
}

TEST(LinuxNetworkState, AgreesWithSysfsAndTheRouteTable) {
    LinuxNetworkState state;
    const std::optional<NetworkSnapshot> snap = state.snapshot();
    ASSERT_TRUE(snap.has_value()) << "rtnetlink could not be read";

    QSet<QString> names;
    for (const NetworkLink& link : snap->links) {
        names.insert(link.name);
        if (link.name == "lo") {
            EXPECT_TRUE(link.loopback);
            EXPECT_FALSE(link.ethernetClass);
        }
    }
    const QSet<QString> fromSysfs = sysfsLinks();
    if (!fromSysfs.isEmpty()) {
        EXPECT_EQ(names, fromSysfs);
    }
    EXPECT_TRUE(names.contains("lo"));
    EXPECT_EQ(snap->defaultRouteInterface, procDefaultRoute());
}

// Whether a link qualifies as the local network, read through getifaddrs and sysfs instead of
// rtnetlink.
bool localNetworkByOtherMeans() {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (struct ifaddrs* it = list; it && !found; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
        const unsigned flags = it->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        const QString dir = QStringLiteral("/sys/class/net/") + QString::fromUtf8(it->ifa_name);
        QFile type(dir + "/type");
        QFile uevent(dir + "/uevent");
        if (!type.open(QIODevice::ReadOnly) || type.readAll().trimmed() != "1") continue;
        if (uevent.open(QIODevice::ReadOnly) && uevent.readAll().contains("DEVTYPE=wwan")) continue;
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

TEST(LinuxNetworkState, LocalNetworkAnswerAgreesWithGetifaddrs) {
    EXPECT_EQ(WiFiChecker().isWiFiEnable(), localNetworkByOtherMeans());
}

TEST(LinuxNetworkState, NoSsidWithoutAnAssociatedWirelessLink) {
    LinuxNetworkState state;
    // Not wireless, or not there at all: no name and no hang, with or without nl80211.
    EXPECT_EQ(state.ssid("lo"), std::nullopt);
    EXPECT_EQ(state.ssid("no-such-if0"), std::nullopt);
    EXPECT_EQ(state.ssid(""), std::nullopt);
    EXPECT_EQ(state.ssid(QString(40, QChar('x'))), std::nullopt);

    bool anyWireless = false;
    for (const QString& name : sysfsLinks())
        anyWireless = anyWireless || QFile::exists("/sys/class/net/" + name + "/phy80211");
    WiFiChecker checker;  // the system's own state
    if (!anyWireless) {
        EXPECT_EQ(checker.currentSSID(), std::nullopt);
    }
    // The answers come back (whatever they are) on a machine without Wi-Fi too.
    (void)checker.isWiFiEnable();
    (void)checker.isNetWorkOK();
}

}  // namespace
}  // namespace tavex
