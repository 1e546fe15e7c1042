/*
 * Reads the system's network state over netlink. snapshot opens a route socket and loads the link,
 * address and IPv4 route caches. From them it marks each link that holds an IPv4 address, picks
 * the lowest-metric default route in the main table, and builds one NetworkLink per link, with
 * flags from rtnetlink and the type from sysfs. ssid opens a generic netlink socket, resolves the
 * nl80211 family and sends one interface request for the link's index; three callbacks collect the
 * answer into a shared SsidReply. Each call owns its sockets, caches and messages through
 * unique_ptr deleters, so every early return frees them.
 */
#include "LinuxNetworkState.h"

#include <algorithm>

#include "Text.h"

// glibc's net/if.h must come before any linux/ header that pulls in linux/if.h.
// clang-format off
#include <net/if.h>
// clang-format on
#include <linux/if_arp.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace tavex {

namespace {

constexpr int kMaxSsidBytes = 32;  // 802.11 limit
// Bounds the receive calls one ssid request makes while waiting for the acknowledgement.
constexpr int kMaxReplyRounds = 16;
// Only this many uevent bytes are read, so a DEVTYPE line past them is not seen.
constexpr size_t kMaxUeventBytes = 4096;

// Deleters that let unique_ptr release each libnl object with its own free call; the callback set
// is reference-counted, so it is put rather than freed.
struct SocketFree {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheFree {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};
struct MessageFree {
    void operator()(nl_msg* m) const { nlmsg_free(m); }
};
struct CallbackFree {
    void operator()(nl_cb* c) const { nl_cb_put(c); }
};
using Socket = std::unique_ptr<nl_sock, SocketFree>;
using Cache = std::unique_ptr<nl_cache, CacheFree>;

// A connected netlink socket whose every receive gives up after `timeout`.
Socket openSocket(int protocol, std::chrono::milliseconds timeout) {
    Socket sock(nl_socket_alloc());
    if (!sock) return nullptr;
    // Generic netlink needs genl_connect to connect; every other protocol uses nl_connect.
    const int rc =
        protocol == NETLINK_GENERIC ? genl_connect(sock.get()) : nl_connect(sock.get(), protocol);
    if (rc < 0) return nullptr;
    struct timeval tv {};
    // Splits the timeout for SO_RCVTIMEO: 2500 ms becomes tv_sec 2 and tv_usec 500000.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(nl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return nullptr;
    return sock;
}

// The "DEVTYPE=" of a link's sysfs uevent ("wlan", "wwan", "bridge", ...), or empty.
std::string deviceType(const std::string& name) {
    std::ifstream uevent("/sys/class/net/" + name + "/uevent", std::ios::binary);
    if (!uevent) return std::string();
    std::string content(kMaxUeventBytes, '\0');
    uevent.read(content.data(), static_cast<std::streamsize>(content.size()));
    // Shrinks the buffer to the bytes actually read, so no trailing zeros are scanned.
    content.resize(static_cast<size_t>(uevent.gcount()));
    size_t at = 0;
    while (at < content.size()) {
        // A last line without a newline ends at the content's end, because find gives npos there
        // and min clamps it.
        const size_t end = std::min(content.find('\n', at), content.size());
        const std::string_view line(content.data() + at, end - at);
        if (line.starts_with("DEVTYPE=")) {
            // 8 is the length of "DEVTYPE="; the trims below turn "DEVTYPE= wlan\r" into "wlan".
            std::string_view type = line.substr(8);
            while (!type.empty() && (type.back() == ' ' || type.back() == '\r'))
                type.remove_suffix(1);
            while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
            return std::string(type);
        }
        at = end + 1;
    }
    return std::string();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isWireless(const std::string& name, const std::string& type) {
    if (type == "wlan") return true;
    // Drivers that set no device type still show their 802.11 side in sysfs.
    return exists("/sys/class/net/" + name + "/phy80211") ||
           exists("/sys/class/net/" + name + "/wireless");
}

// Link names come from the kernel, which forbids "/" in them; still, never build a path from
// a name that could leave the sysfs folder.
bool safeName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// State shared by the three nl80211 callbacks through their argument pointer: the name found,
// whether the exchange has ended, and the kernel's error code, 0 for none.
struct SsidReply {
    std::optional<std::string> ssid;
    bool done = false;
    int error = 0;
};

int onInterface(nl_msg* msg, void* arg) {
    auto* reply = static_cast<SsidReply*>(arg);
    nlattr* attrs[NL80211_ATTR_MAX + 1] = {};
    // A reply that does not parse is skipped without ending the wait; NL_SKIP moves on, so the
    // acknowledgement can still arrive.
    if (genlmsg_parse(nlmsg_hdr(msg), 0, attrs, NL80211_ATTR_MAX, nullptr) < 0) return NL_SKIP;
    if (nlattr* ssid = attrs[NL80211_ATTR_SSID]) {
        const int length = nla_len(ssid);
        // An empty name is no name; a longer one is not a valid 802.11 name.
        if (length > 0 && length <= kMaxSsidBytes)
            reply->ssid =
                std::string(static_cast<const char*>(nla_data(ssid)), static_cast<size_t>(length));
    }
    return NL_SKIP;
}

// The acknowledgement ends the exchange, and NL_STOP makes the current receive return.
int onAck(nl_msg*, void* arg) {
    static_cast<SsidReply*>(arg)->done = true;
    return NL_STOP;
}

// A kernel error also ends the exchange; ssid then gives no value even if a name was seen.
int onError(sockaddr_nl*, nlmsgerr* err, void* arg) {
    auto* reply = static_cast<SsidReply*>(arg);
    reply->error = err->error;
    reply->done = true;
    return NL_STOP;
}

}  // namespace

LinuxNetworkState::LinuxNetworkState(std::chrono::milliseconds replyTimeout)
    : replyTimeout_(replyTimeout) {}

std::optional<NetworkSnapshot> LinuxNetworkState::snapshot() const {
    Socket sock = openSocket(NETLINK_ROUTE, replyTimeout_);
    if (!sock) return std::nullopt;

    nl_cache* raw = nullptr;
    // Each cache is wrapped as soon as it exists, so a later failure frees the earlier ones on
    // return.
    if (rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, &raw) < 0) return std::nullopt;
    Cache links(raw);
    raw = nullptr;
    if (rtnl_addr_alloc_cache(sock.get(), &raw) < 0) return std::nullopt;
    Cache addresses(raw);
    raw = nullptr;
    // Only IPv4 routes, from every table; the loop below keeps the main table's unicast ones.
    if (rtnl_route_alloc_cache(sock.get(), AF_INET, 0, &raw) < 0) return std::nullopt;
    Cache routes(raw);

    // The interface indexes that hold at least one IPv4 address.
    std::map<int, bool> withIpv4;
    for (nl_object* o = nl_cache_get_first(addresses.get()); o; o = nl_cache_get_next(o)) {
        auto* addr = reinterpret_cast<rtnl_addr*>(o);
        if (rtnl_addr_get_family(addr) == AF_INET) withIpv4[rtnl_addr_get_ifindex(addr)] = true;
    }

    // The default route with the lowest metric in the main table decides.
    int routeIndex = 0;
    uint32_t bestMetric = UINT32_MAX;
    bool haveRoute = false;
    for (nl_object* o = nl_cache_get_first(routes.get()); o; o = nl_cache_get_next(o)) {
        auto* route = reinterpret_cast<rtnl_route*>(o);
        if (rtnl_route_get_table(route) != RT_TABLE_MAIN ||
            rtnl_route_get_type(route) != RTN_UNICAST)
            continue;
        nl_addr* dst = rtnl_route_get_dst(route);
        // A route with no destination, or a prefix length of 0, is a default route.
        if (dst && nl_addr_get_prefixlen(dst) != 0) continue;
        if (rtnl_route_get_nnexthops(route) < 1) continue;
        rtnl_nexthop* hop = rtnl_route_nexthop_n(route, 0);
        if (!hop) continue;
        const uint32_t metric = rtnl_route_get_priority(route);
        // Only a strictly lower metric replaces the choice: of two default routes with metric 100,
        // the first in cache order stays.
        if (haveRoute && metric >= bestMetric) continue;
        haveRoute = true;
        bestMetric = metric;
        // Only the first next hop's interface counts.
        routeIndex = rtnl_route_nh_get_ifindex(hop);
    }

    NetworkSnapshot snap;
    for (nl_object* o = nl_cache_get_first(links.get()); o; o = nl_cache_get_next(o)) {
        auto* link = reinterpret_cast<rtnl_link*>(o);
        const char* name = rtnl_link_get_name(link);
        if (!name) continue;
        NetworkLink entry;
        // strnlen bounds the copy to IFNAMSIZ bytes, even if the name were not terminated within
        // them.
        entry.name = std::string(name, strnlen(name, IFNAMSIZ));
        if (!safeName(entry.name)) continue;
        const unsigned int flags = rtnl_link_get_flags(link);
        // Both flags are needed: a link set up but with no carrier counts as down.
        entry.up = (flags & IFF_UP) && (flags & IFF_RUNNING);
        entry.loopback = flags & IFF_LOOPBACK;
        entry.ethernetClass = rtnl_link_get_arptype(link) == ARPHRD_ETHER;
        // The device type is read once and decides both wireless and cellular.
        const std::string type = deviceType(entry.name);
        entry.wireless = isWireless(entry.name, type);
        entry.cellular = type == "wwan";
        const int index = rtnl_link_get_ifindex(link);
        entry.hasIpv4 = withIpv4.count(index) != 0;
        // If the route's interface matches no listed link, defaultRouteInterface stays empty.
        if (haveRoute && index == routeIndex) snap.defaultRouteInterface = entry.name;
        snap.links.push_back(std::move(entry));
    }
    return snap;
}

std::optional<std::string> LinuxNetworkState::ssid(const std::string& name) const {
    // A name of IFNAMSIZ bytes or more cannot be a link name; if_nametoindex gives 0 for no such
    // link.
    if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
    const unsigned int index = if_nametoindex(name.c_str());
    if (index == 0) return std::nullopt;

    Socket sock = openSocket(NETLINK_GENERIC, replyTimeout_);
    if (!sock) return std::nullopt;
    const int family = genl_ctrl_resolve(sock.get(), NL80211_GENL_NAME);
    if (family < 0) return std::nullopt;  // no 802.11 support in this kernel

    std::unique_ptr<nl_msg, MessageFree> msg(nlmsg_alloc());
    if (!msg) return std::nullopt;
    // genlmsg_put gives null on failure; the request carries only the interface index.
    if (!genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, 0, NL80211_CMD_GET_INTERFACE,
                     0) ||
        nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, index) < 0)
        return std::nullopt;

    std::unique_ptr<nl_cb, CallbackFree> cb(nl_cb_alloc(NL_CB_DEFAULT));
    if (!cb) return std::nullopt;
    SsidReply reply;
    // All three callbacks write to reply on this stack frame, which outlives every receive below.
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, onInterface, &reply);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, onAck, &reply);
    nl_cb_err(cb.get(), NL_CB_CUSTOM, onError, &reply);
    if (nl_send_auto(sock.get(), msg.get()) < 0) return std::nullopt;

    // The reply, then the acknowledgement. A timed-out receive reads nothing and ends the wait.
    for (int round = 0; round < kMaxReplyRounds && !reply.done; ++round) {
        // A result of zero or less, from a timed-out receive or an error, ends the loop.
        if (nl_recvmsgs_report(sock.get(), cb.get()) <= 0) break;
    }
    // An error, or no name in any reply, gives no value even after an acknowledgement.
    if (reply.error != 0 || !reply.ssid) return std::nullopt;
    // A network's name is bytes; shown as UTF-8 with stray bytes replaced.
    return toValidUtf8(*reply.ssid);
}

}  // namespace tavex
