#include "NetworkChangeMonitor.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/netlink.h>
#include <netlink/route/rtnl.h>
#include <netlink/socket.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Log.h"

namespace tavex {

namespace {

// Large enough for any single notification and for a link dump's datagrams (the kernel sizes
// those to the reader's buffer, up to 32 KiB).
constexpr size_t kBufferSize = 64 * 1024;
// Room for bursts (a link coming up brings its addresses and routes along) before ENOBUFS.
constexpr int kSocketReceiveBuffer = 256 * 1024;
// Reads per wake-up, so a flood cannot hold the event loop; the notifier fires again for the rest.
constexpr int kMaxReadsPerWake = 64;
// The link list is a local kernel answer; anything this slow means the kernel is in trouble.
constexpr std::chrono::milliseconds kDumpTimeout{2000};
constexpr const char* kLog = "tavex.netmon";

struct SocketFree {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
using Socket = std::unique_ptr<nl_sock, SocketFree>;

std::string nlError(const char* what, int code) {
    return std::string(what) + ": " + nl_geterror(code);
}

std::string sysError(const char* what, int code) {
    return std::string(what) + ": " + systemError(code);
}

// Calls fn(header, payload, payloadLength) for each whole message in the buffer. Stops at the
// first header whose length is impossible, since the next message cannot be found after it.
// Headers are copied out: callers' buffers need not be aligned.
template <typename Fn>
void forEachMessage(const unsigned char* data, size_t length, Fn&& fn) {
    size_t offset = 0;
    while (length - offset >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, data + offset, sizeof h);
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > length - offset) return;
        fn(h, data + offset + NLMSG_HDRLEN, size_t{h.nlmsg_len} - NLMSG_HDRLEN);
        const size_t step = NLMSG_ALIGN(size_t{h.nlmsg_len});
        if (step >= length - offset) return;
        offset += step;
    }
}

// Calls fn(type, payload, payloadLength) for each attribute that follows a fixed header of
// `headerSize` bytes; false when the payload is shorter than that header or an attribute runs
// past the message.
template <typename Fn>
bool forEachAttribute(const unsigned char* payload, size_t length, size_t headerSize, Fn&& fn) {
    if (length < headerSize) return false;
    size_t offset = NLMSG_ALIGN(headerSize);
    if (offset >= length) return true;
    while (length - offset >= sizeof(rtattr)) {
        rtattr a;
        std::memcpy(&a, payload + offset, sizeof a);
        if (a.rta_len < sizeof(rtattr) || a.rta_len > length - offset) return false;
        fn(a.rta_type & NLA_TYPE_MASK, payload + offset + RTA_LENGTH(0),
           size_t{a.rta_len} - RTA_LENGTH(0));
        const size_t step = RTA_ALIGN(size_t{a.rta_len});
        if (step >= length - offset) return true;
        offset += step;
    }
    return true;  // only padding left
}

bool attributesFit(const unsigned char* payload, size_t length, size_t headerSize) {
    return forEachAttribute(payload, length, headerSize,
                            [](unsigned, const unsigned char*, size_t) {});
}

using Change = NetworkChangeMonitor::Change;

void classifyLink(const nlmsghdr& h, const unsigned char* p, size_t n, std::set<int>& linksUp,
                  std::vector<Change>& out) {
    ifinfomsg ifi;
    if (!attributesFit(p, n, sizeof ifi)) return;
    std::memcpy(&ifi, p, sizeof ifi);
    // Bridge-port notifications (AF_BRIDGE) describe a port's role, not whether the link is up;
    // their deletes must not make a live link look new.
    if (ifi.ifi_family != AF_UNSPEC || ifi.ifi_index <= 0) return;
    if (ifi.ifi_flags & IFF_LOOPBACK) return;
    const bool up = h.nlmsg_type == RTM_NEWLINK && (ifi.ifi_flags & IFF_UP) &&
                    (ifi.ifi_flags & (IFF_RUNNING | IFF_LOWER_UP));
    if (!up) {
        linksUp.erase(ifi.ifi_index);
        return;
    }
    if (linksUp.insert(ifi.ifi_index).second) out.push_back(Change::LinkUp);
}

void classifyAddress(const unsigned char* p, size_t n, std::vector<Change>& out) {
    ifaddrmsg ifa;
    if (!attributesFit(p, n, sizeof ifa)) return;
    std::memcpy(&ifa, p, sizeof ifa);
    if (ifa.ifa_family == AF_INET && ifa.ifa_scope != RT_SCOPE_HOST)
        out.push_back(Change::Ipv4AddressAdded);
}

void classifyRoute(const unsigned char* p, size_t n, std::vector<Change>& out) {
    rtmsg rtm;
    if (n < sizeof rtm) return;
    std::memcpy(&rtm, p, sizeof rtm);
    // rtm_table is only 8 bits; tables past 255 come in RTA_TABLE alone.
    uint32_t table = rtm.rtm_table;
    bool malformed = false;
    const bool fits =
        forEachAttribute(p, n, sizeof rtm, [&](unsigned type, const unsigned char* v, size_t len) {
            if (type != RTA_TABLE) return;
            if (len < sizeof table) {
                malformed = true;
                return;
            }
            std::memcpy(&table, v, sizeof table);
        });
    if (!fits || malformed) return;
    if (rtm.rtm_family == AF_INET && rtm.rtm_dst_len == 0 && table == RT_TABLE_MAIN)
        out.push_back(Change::DefaultRouteChanged);
}

int indexOf(Change c) {
    return static_cast<int>(c);
}

}  // namespace

NetworkChangeMonitor::NetworkChangeMonitor(Listener listener) : listener_(std::move(listener)) {}

NetworkChangeMonitor::~NetworkChangeMonitor() {
    *alive_ = false;
    stop();
}

int NetworkChangeMonitor::fd() const {
    return sock_ ? nl_socket_get_fd(sock_) : -1;
}

const char* NetworkChangeMonitor::name(Change what) {
    switch (what) {
        case Change::LinkUp:
            return "LinkUp";
        case Change::Ipv4AddressAdded:
            return "Ipv4AddressAdded";
        case Change::DefaultRouteChanged:
            break;
    }
    return "DefaultRouteChanged";
}

std::vector<NetworkChangeMonitor::Change> NetworkChangeMonitor::classify(const void* data,
                                                                         size_t length,
                                                                         std::set<int>& linksUp) {
    std::vector<Change> out;
    if (!data) return out;
    forEachMessage(static_cast<const unsigned char*>(data), length,
                   [&](const nlmsghdr& h, const unsigned char* p, size_t n) {
                       switch (h.nlmsg_type) {
                           case RTM_NEWLINK:
                           case RTM_DELLINK:
                               classifyLink(h, p, n, linksUp, out);
                               break;
                           case RTM_NEWADDR:
                               classifyAddress(p, n, out);
                               break;
                           case RTM_NEWROUTE:
                           case RTM_DELROUTE:
                               classifyRoute(p, n, out);
                               break;
                           default:
                               break;
                       }
                   });
    return out;
}

namespace {

// A start that cannot go on: said once in the log, and the reason handed to the caller.
bool notStarted(std::string* error, const std::string& why) {
    logWarning(kLog, "network change monitor not started: " + why);
    if (error) *error = why;
    return false;
}

// A socket connected to the kernel's routing family, or null with `why` set.
Socket openRoutingSocket(std::string& why) {
    Socket sock(nl_socket_alloc());
    if (!sock) {
        why = "cannot allocate a netlink socket";
        return nullptr;
    }
    if (int rc = nl_connect(sock.get(), NETLINK_ROUTE); rc < 0) {
        why = nlError("cannot open the routing socket", rc);
        return nullptr;
    }
    return sock;
}

}  // namespace

bool NetworkChangeMonitor::start(std::string* error) {
    if (sock_) return true;
    auto fail = [&](const std::string& why) { return notStarted(error, why); };

    std::string why;
    Socket sock = openRoutingSocket(why);
    if (!sock) return fail(why);
    // We read the socket ourselves; notifications carry sequence number 0.
    nl_socket_disable_seq_check(sock.get());
    if (int rc = nl_socket_add_memberships(sock.get(), RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR,
                                           RTNLGRP_IPV4_ROUTE, 0);
        rc < 0)
        return fail(nlError("cannot subscribe to link, address and route changes", rc));
    if (int rc = nl_socket_set_nonblocking(sock.get()); rc < 0)
        return fail(nlError("cannot make the routing socket non-blocking", rc));
    if (int rc = nl_socket_set_buffer_size(sock.get(), kSocketReceiveBuffer, 0); rc < 0)
        logInfo(kLog, std::string("keeping the default receive buffer: ") + nl_geterror(rc));

    // Subscribed first, then the dump: a link that comes up in between is then known as up and
    // its notification stays quiet, rather than being missed with no record at all.
    if (!loadLinks(error)) return false;

    buffer_.resize(kBufferSize);
    sock_ = sock.release();
    logInfo(kLog,
            "watching for network changes; " + std::to_string(linksUp_.size()) + " link(s) up");
    return true;
}

void NetworkChangeMonitor::stop() {
    if (sock_) {
        nl_socket_free(sock_);
        sock_ = nullptr;
    }
    linksUp_.clear();
}

bool NetworkChangeMonitor::loadLinks(std::string* error) {
    auto fail = [&](const std::string& why) { return notStarted(error, why); };
    // A short-lived socket of its own, so the dump never mixes with notifications.
    std::string why;
    Socket sock = openRoutingSocket(why);
    if (!sock) return fail(why);
    if (int rc = nl_rtgen_request(sock.get(), RTM_GETLINK, AF_UNSPEC, NLM_F_DUMP); rc < 0)
        return fail(nlError("cannot ask for the link list", rc));

    const int fd = nl_socket_get_fd(sock.get());
    std::vector<unsigned char> buf(kBufferSize);
    std::set<int> links;
    const auto deadline = std::chrono::steady_clock::now() + kDumpTimeout;
    bool done = false;
    int kernelError = 0;
    while (!done) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the link list did not arrive in time");
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(sysError("waiting for the link list", errno));
        if (ready == 0) continue;  // the deadline check above ends it

        sockaddr_nl from{};
        iovec iov{buf.data(), buf.size()};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return fail(sysError("reading the link list", errno));
        if (m.msg_flags & MSG_TRUNC) return fail("the link list was cut short");
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump
        const size_t got = static_cast<size_t>(n);

        forEachMessage(
            buf.data(), got, [&](const nlmsghdr& h, const unsigned char* pl, size_t len) {
                if (h.nlmsg_type == NLMSG_DONE) {
                    done = true;
                } else if (h.nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    nlmsgerr e{};
                    kernelError =
                        len >= sizeof e ? (std::memcpy(&e, pl, sizeof e), e.error) : -EPROTO;
                }
            });
        classify(buf.data(), got, links);
    }
    if (kernelError != 0) return fail(sysError("the kernel refused the link list", -kernelError));
    linksUp_ = std::move(links);
    return true;
}

void NetworkChangeMonitor::onReadable() {
    if (!sock_) return;
    const int fd = nl_socket_get_fd(sock_);
    bool seen[3] = {};
    std::vector<Change> batch;
    auto note = [&](Change c) {
        if (!seen[indexOf(c)]) {
            seen[indexOf(c)] = true;
            batch.push_back(c);
        }
    };

    for (int i = 0; i < kMaxReadsPerWake; ++i) {
        sockaddr_nl from{};
        iovec iov{buffer_.data(), buffer_.size()};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel dropped notifications: what they said is unknown, so ask for a check.
            if (errno == ENOBUFS) {
                note(Change::DefaultRouteChanged);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                logWarning(kLog, "reading the routing socket: " + systemError(errno));
            break;
        }
        if (from.nl_pid != 0) continue;  // not from the kernel
        // A cut message may have been the one that mattered.
        if (m.msg_flags & MSG_TRUNC) note(Change::DefaultRouteChanged);
        const size_t got = std::min(static_cast<size_t>(n), buffer_.size());
        for (Change c : classify(buffer_.data(), got, linksUp_)) note(c);
    }

    // A listener may stop or destroy the monitor; the rest of the batch is dropped then.
    const std::shared_ptr<bool> alive = alive_;
    for (Change c : batch) {
        if (!*alive || !sock_) return;
        logDebug(kLog, std::string("network change: ") + name(c));
        if (listener_) listener_(c);
    }
}

}  // namespace tavex
