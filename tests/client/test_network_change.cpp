// NetworkChangeMonitor: which kernel routing messages wake the keep-alive, how hostile buffers are
// handled, and a live run inside a private network namespace.
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NetworkChangeMonitor.h"
#include "PollLoop.h"

using tavex::NetworkChangeMonitor;
using Change = NetworkChangeMonitor::Change;
using Bytes = std::vector<unsigned char>;

namespace {

// One netlink message: header, fixed part, attributes, each padded as the kernel pads them.
class Message {
  public:
    template <typename Fixed>
    Message(uint16_t type, const Fixed& fixed) : type_(type) {
        append(&fixed, sizeof fixed);
    }
    Message& attr(uint16_t type, const void* data, size_t len) {
        rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
        append(&a, sizeof a);
        append(data, len);
        return *this;
    }
    Message& u32(uint16_t type, uint32_t v) { return attr(type, &v, sizeof v); }
    Bytes bytes() const {
        nlmsghdr h{};
        h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body_.size());
        h.nlmsg_type = type_;
        Bytes out(sizeof h + body_.size());
        std::memcpy(out.data(), &h, sizeof h);
        std::copy(body_.begin(), body_.end(), out.begin() + sizeof h);
        return out;
    }

  private:
    void append(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        body_.insert(body_.end(), b, b + n);
        body_.resize(NLMSG_ALIGN(body_.size()), 0);
    }
    uint16_t type_;
    Bytes body_;
};

Bytes link(uint16_t type, int index, unsigned flags, unsigned char family = AF_UNSPEC) {
    ifinfomsg m{};
    m.ifi_family = family;
    m.ifi_index = index;
    m.ifi_flags = flags;
    const char name[] = "eth0";
    return Message(type, m).attr(IFLA_IFNAME, name, sizeof name).bytes();
}

Bytes address(uint16_t type, unsigned char family, unsigned char scope) {
    ifaddrmsg m{};
    m.ifa_family = family;
    m.ifa_prefixlen = 24;
    m.ifa_scope = scope;
    m.ifa_index = 2;
    const unsigned char v4[4] = {10, 200, 0, 1};
    return Message(type, m).attr(IFA_LOCAL, v4, sizeof v4).bytes();
}

// A route as the kernel reports it: rtm_table holds the table when it fits in 8 bits, and
// RTA_TABLE always holds it in full.
Bytes route(uint16_t type, unsigned char family, unsigned char dstLen, uint32_t table) {
    rtmsg m{};
    m.rtm_family = family;
    m.rtm_dst_len = dstLen;
    m.rtm_table = static_cast<unsigned char>(table < 256 ? table : uint32_t{RT_TABLE_COMPAT});
    m.rtm_protocol = RTPROT_DHCP;
    m.rtm_type = RTN_UNICAST;
    const unsigned char gw[4] = {10, 200, 0, 254};
    return Message(type, m).u32(RTA_TABLE, table).attr(RTA_GATEWAY, gw, sizeof gw).bytes();
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void setLength(Bytes& b, size_t at, uint32_t len) {
    std::memcpy(b.data() + at + offsetof(nlmsghdr, nlmsg_len), &len, sizeof len);
}

// Runs classify on a heap copy exactly as long as the buffer (so AddressSanitizer sees any read
// past it), once aligned and once at an odd address as a byte stream may arrive.
std::vector<Change> classifyExact(const Bytes& b, std::set<int>& linksUp, bool misaligned) {
    const size_t shift = misaligned ? 1 : 0;
    std::unique_ptr<unsigned char[]> copy(new unsigned char[b.size() + shift]);
    if (!b.empty()) std::memcpy(copy.get() + shift, b.data(), b.size());
    return NetworkChangeMonitor::classify(copy.get() + shift, b.size(), linksUp);
}

constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;
constexpr int kEth = 2;
constexpr int kWlan = 3;

struct Case {
    const char* name;
    Bytes buffer;
    std::set<int> linksBefore;
    std::vector<Change> expected;
    std::set<int> linksAfter;
};

std::vector<Case> cases() {
    const Bytes defaultAdded = route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN);
    const Bytes addrAdded = address(RTM_NEWADDR, AF_INET, RT_SCOPE_UNIVERSE);
    const Bytes ethUp = link(RTM_NEWLINK, kEth, kUpRunning);

    Bytes zeroLength = join({ethUp, addrAdded});
    setLength(zeroLength, 0, 0);
    Bytes hugeLength = join({ethUp});
    setLength(hugeLength, 0, 0xFFFFFFFFu);
    Bytes secondCut = join({addrAdded, defaultAdded});
    secondCut.resize(secondCut.size() - 3);
    Bytes shortLink = ethUp;
    setLength(shortLink, 0, NLMSG_HDRLEN + sizeof(ifinfomsg) - 1);
    shortLink.resize(NLMSG_HDRLEN + sizeof(ifinfomsg) - 1);
    Bytes shortRoute = defaultAdded;
    setLength(shortRoute, 0, NLMSG_HDRLEN + 4);
    shortRoute.resize(NLMSG_HDRLEN + 4);

    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    rtm.rtm_table = RT_TABLE_MAIN;
    const uint16_t shortTable = 1;
    const Bytes tableTooShort = Message(RTM_NEWROUTE, rtm).attr(RTA_TABLE, &shortTable, 2).bytes();
    Bytes attrPastEnd = defaultAdded;  // the first attribute claims more than the message holds
    {
        const unsigned short big = 200;
        std::memcpy(attrPastEnd.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof rtm), &big, sizeof big);
    }
    Bytes attrZeroLength = defaultAdded;  // would loop forever if taken at its word
    {
        const unsigned short zero = 0;
        std::memcpy(attrZeroLength.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof rtm), &zero,
                    sizeof zero);
    }
    Bytes linkAttrPastEnd = ethUp;
    {
        const unsigned short big = 64;
        std::memcpy(linkAttrPastEnd.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)), &big,
                    sizeof big);
    }
    // A message ending off a 4-byte boundary at the very end of the buffer is still whole.
    Bytes unpaddedTail = join({addrAdded, defaultAdded});
    {
        const unsigned char extra[2] = {1, 2};
        Bytes tail = Message(RTM_NEWADDR, ifaddrmsg{}).bytes();
        ifaddrmsg a{};
        a.ifa_family = AF_INET;
        std::memcpy(tail.data() + NLMSG_HDRLEN, &a, sizeof a);
        tail.insert(tail.end(), extra, extra + 2);
        setLength(tail, 0, static_cast<uint32_t>(tail.size()));
        unpaddedTail.insert(unpaddedTail.end(), tail.begin(), tail.end());
    }
    nlmsghdr done{};
    done.nlmsg_len = NLMSG_HDRLEN;
    done.nlmsg_type = NLMSG_DONE;
    Bytes doneMessage(sizeof done);
    std::memcpy(doneMessage.data(), &done, sizeof done);

    const auto L = Change::LinkUp;
    const auto A = Change::Ipv4AddressAdded;
    const auto D = Change::DefaultRouteChanged;
    return {
        // Links
        {"link comes up", ethUp, {}, {L}, {kEth}},
        {"link up with carrier only in LOWER_UP",
         link(RTM_NEWLINK, kEth, IFF_UP | IFF_LOWER_UP),
         {},
         {L},
         {kEth}},
        {"link already up (flags or statistics update)", ethUp, {kEth}, {}, {kEth}},
        {"second link comes up", link(RTM_NEWLINK, kWlan, kUpRunning), {kEth}, {L}, {kEth, kWlan}},
        {"link set up without carrier", link(RTM_NEWLINK, kEth, IFF_UP), {}, {}, {}},
        {"carrier lost forgets the link", link(RTM_NEWLINK, kEth, IFF_UP), {kEth}, {}, {}},
        {"link removed", link(RTM_DELLINK, kEth, kUpRunning), {kEth, kWlan}, {}, {kWlan}},
        {"up, down, up again in one buffer",
         join({ethUp, link(RTM_NEWLINK, kEth, 0), ethUp}),
         {},
         {L, L},
         {kEth}},
        {"loopback comes up", link(RTM_NEWLINK, 1, kUpRunning | IFF_LOOPBACK), {}, {}, {}},
        {"bridge-port delete leaves the link up",
         link(RTM_DELLINK, kEth, kUpRunning, AF_BRIDGE),
         {kEth},
         {},
         {kEth}},
        {"link with an invalid index", link(RTM_NEWLINK, 0, kUpRunning), {}, {}, {}},
        // Addresses
        {"IPv4 address added", addrAdded, {}, {A}, {}},
        {"IPv4 link-scope address added",
         address(RTM_NEWADDR, AF_INET, RT_SCOPE_LINK),
         {},
         {A},
         {}},
        {"IPv4 host-scope address added", address(RTM_NEWADDR, AF_INET, RT_SCOPE_HOST), {}, {}, {}},
        {"IPv6 address added", address(RTM_NEWADDR, AF_INET6, RT_SCOPE_UNIVERSE), {}, {}, {}},
        {"IPv4 address removed", address(RTM_DELADDR, AF_INET, RT_SCOPE_UNIVERSE), {}, {}, {}},
        // Routes
        {"default route added", defaultAdded, {}, {D}, {}},
        {"default route removed", route(RTM_DELROUTE, AF_INET, 0, RT_TABLE_MAIN), {}, {D}, {}},
        {"subnet route", route(RTM_NEWROUTE, AF_INET, 24, RT_TABLE_MAIN), {}, {}, {}},
        {"default route in the local table",
         route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_LOCAL),
         {},
         {},
         {}},
        {"default route in a policy table past 255",
         route(RTM_NEWROUTE, AF_INET, 0, 1000),
         {},
         {},
         {}},
        {"IPv6 default route", route(RTM_NEWROUTE, AF_INET6, 0, RT_TABLE_MAIN), {}, {}, {}},
        // Several in one buffer, in order; others' messages are passed over
        {"a network joined",
         join({doneMessage, ethUp, addrAdded, route(RTM_NEWROUTE, AF_INET, 24, RT_TABLE_MAIN),
               defaultAdded}),
         {},
         {L, A, D},
         {kEth}},
        // Malformed
        {"empty buffer", {}, {}, {}, {}},
        {"shorter than a header", Bytes(ethUp.begin(), ethUp.begin() + 10), {kEth}, {}, {kEth}},
        {"zero message length stops the walk", zeroLength, {}, {}, {}},
        {"message length past the buffer", hugeLength, {}, {}, {}},
        {"second message cut short", secondCut, {}, {A}, {}},
        {"link message shorter than its fixed part", shortLink, {}, {}, {}},
        {"route message shorter than its fixed part", shortRoute, {}, {}, {}},
        {"RTA_TABLE too short to hold a table", tableTooShort, {}, {}, {}},
        {"route attribute past the message", attrPastEnd, {}, {}, {}},
        {"route attribute of length zero", attrZeroLength, {}, {}, {}},
        {"link attribute past the message", linkAttrPastEnd, {}, {}, {}},
        {"last message not padded to 4 bytes", unpaddedTail, {}, {A, D, A}, {}},
    };
}

const char* name(Change c) {
    switch (c) {
        case Change::LinkUp:
            return "LinkUp";
        case Change::Ipv4AddressAdded:
            return "Ipv4AddressAdded";
        case Change::DefaultRouteChanged:
            return "DefaultRouteChanged";
    }
    return "?";
}

std::string names(const std::vector<Change>& v) {
    std::string s;
    for (Change c : v) s += std::string(s.empty() ? "" : ",") + name(c);
    return "[" + s + "]";
}

TEST(NetworkChangeClassify, TableOfMessages) {
    for (const Case& c : cases()) {
        for (bool misaligned : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (misaligned ? " (odd address)" : ""));
            std::set<int> links = c.linksBefore;
            EXPECT_EQ(names(classifyExact(c.buffer, links, misaligned)), names(c.expected));
            EXPECT_EQ(links, c.linksAfter);
        }
    }
}

// The state carries across reads: a link reported once stays quiet until it has gone down.
TEST(NetworkChangeClassify, LinkReportedAgainOnlyAfterGoingDown) {
    std::set<int> links;
    const Bytes up = link(RTM_NEWLINK, kEth, kUpRunning);
    const Bytes down = link(RTM_NEWLINK, kEth, IFF_UP);  // carrier lost
    EXPECT_EQ(names(classifyExact(up, links, false)), names({Change::LinkUp}));
    EXPECT_EQ(names(classifyExact(up, links, false)), names({}));
    EXPECT_EQ(names(classifyExact(down, links, false)), names({}));
    EXPECT_EQ(names(classifyExact(up, links, false)), names({Change::LinkUp}));
}

// Cutting a buffer anywhere yields exactly the changes of the messages wholly before the cut.
TEST(NetworkChangeClassify, EveryTruncationGivesTheWholeMessagesBeforeIt) {
    const std::vector<Bytes> parts = {link(RTM_NEWLINK, kEth, kUpRunning),
                                      address(RTM_NEWADDR, AF_INET, RT_SCOPE_UNIVERSE),
                                      route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN)};
    const std::vector<Change> each = {Change::LinkUp, Change::Ipv4AddressAdded,
                                      Change::DefaultRouteChanged};
    Bytes all;
    std::vector<size_t> ends;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
        ends.push_back(all.size());
    }
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::vector<Change> expected;
        for (size_t i = 0; i < ends.size() && ends[i] <= cut; ++i) expected.push_back(each[i]);
        std::set<int> links;
        EXPECT_EQ(names(classifyExact(Bytes(all.begin(), all.begin() + cut), links, cut % 2)),
                  names(expected));
    }
}

TEST(NetworkChangeClassify, NullBufferIsEmpty) {
    std::set<int> links{kEth};
    EXPECT_TRUE(NetworkChangeMonitor::classify(nullptr, 100, links).empty());
    EXPECT_EQ(links, std::set<int>{kEth});
}

// ---- Live, in a private network namespace -------------------------------------------------

constexpr int kChildOk = 0;
constexpr int kChildSkip = 77;
constexpr int kChildSetupFailed = 2;
constexpr int kChildStartFailed = 3;
constexpr int kChildMissingBase = 16;  // + a bit per kind never reported
constexpr int kChildStaleLinkBit = 8;  // a link that was up before start() was reported

const char* findIp() {
    for (const char* p : {"/sbin/ip", "/usr/sbin/ip", "/bin/ip", "/usr/bin/ip"})
        if (::access(p, X_OK) == 0) return p;
    return nullptr;
}

// Waits for a child at most `limit`; kills it past that. Returns its wait status, or -1.
int waitBounded(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs `ip` with the given arguments; true when it exits 0 within the bound.
bool ip(const char* tool, std::vector<const char*> args, bool quiet = false) {
    args.insert(args.begin(), tool);
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (quiet) {
            ::close(2);
            ::close(1);
        }
        ::execv(tool, const_cast<char* const*>(args.data()));
        ::_exit(127);
    }
    const int status = waitBounded(pid, std::chrono::seconds(10));
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes link `name` and brings it up: a dummy where the kernel has them, else a veth pair whose
// other end ("<name>p") is brought up first, since a veth has carrier only with both ends up.
bool addLinkUp(const char* tool, const std::string& name) {
    const std::string peer = name + "p";
    if (!ip(tool, {"link", "add", name.c_str(), "type", "dummy"}, true) &&
        !(ip(tool, {"link", "add", name.c_str(), "type", "veth", "peer", "name", peer.c_str()}) &&
          ip(tool, {"link", "set", peer.c_str(), "up"})))
        return false;
    return ip(tool, {"link", "set", name.c_str(), "up"});
}

// Waits (bounded) until the kernel reports `name` as running: operational state settles a moment
// after the link is set up.
bool waitRunning(const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool running = false;
    for (int i = 0; i < 500 && !running; ++i) {
        ifreq r{};
        std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name.c_str());
        running = ::ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_RUNNING);
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return running;
}

// Runs the event loop until `done` holds or a generous bound (against hangs only) passes.
void runUntil(const std::function<bool()>& done, tavex::PollLoop& loop) {
    loop.runUntil(done, std::chrono::seconds(20));
}

// The child: a namespace of its own with one link already up, the monitor on its event loop,
// then an address and a default route on that link, then a second link coming up.
int liveChild() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
        return errno == EPERM ? kChildSkip : kChildSetupFailed;
    }
    const char* tool = findIp();
    if (!tool) {
        std::fprintf(stderr, "no ip tool\n");
        return kChildSkip;
    }
    if (!addLinkUp(tool, "e0") || !waitRunning("e0")) return kChildSetupFailed;

    tavex::PollLoop loop;
    std::set<Change> seen;
    NetworkChangeMonitor monitor([&](Change c) { seen.insert(c); });
    std::string error;
    if (!monitor.start(&error) || !monitor.start(&error)) {
        std::fprintf(stderr, "start: %s\n", error.c_str());
        return kChildStartFailed;
    }
    // Watched by the loop, stopped and started again (the watch rearmed), it still works.
    const auto watch = loop.watch(monitor);
    monitor.stop();
    watch->rearm();
    if (!monitor.start(&error)) {
        std::fprintf(stderr, "restart: %s\n", error.c_str());
        return kChildStartFailed;
    }
    watch->rearm();
    std::function<bool()> done;

    // e0 was up before start(): a change of its MTU sends the same link message as coming up,
    // and must stay quiet. Messages arrive in order, so once the route is seen, so was that.
    // The addresses exist only in this namespace.
    if (!ip(tool, {"link", "set", "e0", "mtu", "1400"}) ||
        !ip(tool, {"addr", "add", "10.200.0.1/24", "dev", "e0"}) ||
        !ip(tool, {"route", "add", "default", "via", "10.200.0.254", "dev", "e0"}))
        return kChildSetupFailed;
    done = [&] {
        return seen.count(Change::Ipv4AddressAdded) && seen.count(Change::DefaultRouteChanged);
    };
    runUntil(done, loop);
    const bool staleLink = seen.count(Change::LinkUp) > 0;

    if (!addLinkUp(tool, "w0")) return kChildSetupFailed;
    done = [&] { return seen.count(Change::LinkUp) > 0; };
    runUntil(done, loop);

    int missing = 0;
    for (Change c : {Change::LinkUp, Change::Ipv4AddressAdded, Change::DefaultRouteChanged})
        if (!seen.count(c)) missing |= 1 << static_cast<int>(c);
    if (missing) return kChildMissingBase + missing;
    return staleLink ? kChildStaleLinkBit : kChildOk;
}

TEST(NetworkChangeMonitorLive, ReportsANetworkAppearingInAPrivateNamespace) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) ::_exit(liveChild());

    const int status = waitBounded(pid, std::chrono::seconds(90));
    ASSERT_NE(status, -1) << "the child did not finish";
    ASSERT_TRUE(WIFEXITED(status))
        << "the child died with signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    const int code = WEXITSTATUS(status);
    if (code == kChildSkip) GTEST_SKIP() << "no private network namespace here (needs root)";
    ASSERT_NE(code, kChildSetupFailed) << "could not set up the namespace's links";
    ASSERT_NE(code, kChildStartFailed) << "the monitor did not start";
    EXPECT_NE(code, kChildStaleLinkBit) << "a link already up at start() was reported";
    if (code >= kChildMissingBase) {
        const int missing = code - kChildMissingBase;
        for (Change c : {Change::LinkUp, Change::Ipv4AddressAdded, Change::DefaultRouteChanged})
            EXPECT_FALSE(missing & (1 << static_cast<int>(c))) << name(c) << " never reported";
    }
    EXPECT_EQ(code, kChildOk);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
