/*
 * Fills the process-wide interface table from the kernel: SIOCGIFCONF for IPv4 addresses and up
 * flags, getifaddrs packet entries for six-byte hardware addresses. fillInterfaceAddresses must
 * run first, since fillHardwareAddresses only places an address in a slot whose name it finds
 * already stored. InterfaceTableUse takes one mutex for a whole use, clearing the table when it
 * starts and freeing it when it ends. The overloads taking lists do all the table work, so tests
 * can feed their own entries.
 */
#include "InterfaceTable.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace tavex {

namespace {

// Room for the SIOCGIFCONF answer; a longer list is cut to the whole records that fit.
constexpr size_t kConfBufferSize = 4000;
constexpr size_t kNameBytes = IFNAMSIZ;

InterfaceTable g_table;
std::mutex g_tableLock;  // held for the length of one InterfaceTableUse

// "eth0:1" becomes "eth0".
std::string cutAlias(const std::string& name) {
    auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(0, colon);
}

// The kernel's IPv4 configuration list (SIOCGIFCONF), each entry with its up flag.
std::vector<IfAddrEntry> readInterfaceConf() {
    std::vector<IfAddrEntry> out;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    alignas(struct ifreq) char buf[kConfBufferSize];
    std::memset(buf, 0, sizeof buf);
    struct ifconf conf {};
    conf.ifc_len = sizeof buf;
    conf.ifc_buf = buf;
    if (::ioctl(fd, SIOCGIFCONF, &conf) < 0) {
        ::close(fd);
        return out;
    }
    // A negative length counts as none, and one beyond the buffer is cut to it.
    size_t len = conf.ifc_len > 0 ? static_cast<size_t>(conf.ifc_len) : 0;
    if (len > sizeof buf) len = sizeof buf;
    // Linux lists fixed-size records; there is no sa_len to step by.
    for (size_t off = 0; off + sizeof(struct ifreq) <= len; off += sizeof(struct ifreq)) {
        struct ifreq req;
        std::memcpy(&req, buf + off, sizeof req);
        if (req.ifr_addr.sa_family != AF_INET) continue;
        IfAddrEntry e;
        // The kernel's name need not end in a zero within IFNAMSIZ bytes, hence strnlen.
        e.name.assign(req.ifr_name, strnlen(req.ifr_name, kNameBytes));
        struct sockaddr_in sin;
        std::memcpy(&sin, &req.ifr_addr, sizeof sin);
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text)) continue;
        e.ipv4 = text;
        struct ifreq flags {};
        std::memcpy(flags.ifr_name, req.ifr_name, kNameBytes);
        // A failed flags query counts the interface as down.
        e.up = ::ioctl(fd, SIOCGIFFLAGS, &flags) == 0 && (flags.ifr_flags & IFF_UP);
        out.push_back(std::move(e));
    }
    ::close(fd);
    return out;
}

// Link-layer entries: Linux has none in SIOCGIFCONF, getifaddrs lists them as AF_PACKET.
std::vector<IfLinkEntry> readLinkEntries() {
    std::vector<IfLinkEntry> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || !it->ifa_name) continue;
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
        if (ll->sll_halen < 6) continue;  // tunnels and the like have no six-byte address
        IfLinkEntry e;
        e.name = it->ifa_name;
        std::memcpy(e.mac.data(), ll->sll_addr, 6);
        out.push_back(std::move(e));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

InterfaceTable& interfaceTable() {
    return g_table;
}

// Clearing only after the lock is held keeps another use's entries from being cleared mid-read.
InterfaceTableUse::InterfaceTableUse() {
    g_tableLock.lock();
    clearInterfaceTable();
}

// Freed before unlocking, so the next use never sees this one's strings.
InterfaceTableUse::~InterfaceTableUse() {
    freeInterfaceTable();
    g_tableLock.unlock();
}

void clearInterfaceTable() {
    for (int i = 0; i < kInterfaceTableSize; ++i) {
        g_table.name[i].clear();
        g_table.ipv4[i].clear();
        g_table.hardware[i].clear();
    }
}

// Swapping with empty strings releases their memory, where clearInterfaceTable keeps it.
void freeInterfaceTable() {
    for (int i = 0; i < kInterfaceTableSize; ++i) {
        std::string().swap(g_table.name[i]);
        std::string().swap(g_table.ipv4[i]);
        std::string().swap(g_table.hardware[i]);
    }
}

std::string formatHardwareAddress(const uint8_t* b) {
    // 17 characters of "AA:BB:CC:DD:EE:FF" and the closing zero.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return text;
}

// Example: eth0 up, eth0:1 up, wlan0 down, eth0 up stores eth0 in slot 0, skips eth0:1 as the
// alias right after it, skips wlan0 as down, and stores eth0 again in slot 1, since the name
// remembered last is wlan0; the result is 2.
int32_t fillInterfaceAddresses(const std::vector<IfAddrEntry>& entries) {
    freeInterfaceTable();
    int32_t count = 0;
    std::string remembered;
    bool haveRemembered = false;
    for (const auto& e : entries) {
        if (count >= kInterfaceTableSize) break;
        std::string name = cutAlias(e.name).substr(0, kNameBytes);
        // An alias directly after its interface is the same interface.
        if (haveRemembered && name == remembered) continue;
        remembered = name;
        haveRemembered = true;
        // Checked after the name is remembered, so an alias following a down interface is skipped
        // too.
        if (!e.up) continue;
        g_table.name[count] = name;
        g_table.ipv4[count] = e.ipv4;
        ++count;
    }
    return count;
}

int32_t fillInterfaceAddresses() {
    return fillInterfaceAddresses(readInterfaceConf());
}

// Only the hardware column is reset; names and addresses from fillInterfaceAddresses stay. Each
// link entry fills the first slot with its name that has no address yet, so in the example above
// one eth0 entry fills slot 0 only, and a second fills slot 1.
int32_t fillHardwareAddresses(const std::vector<IfLinkEntry>& entries) {
    for (auto& h : g_table.hardware) std::string().swap(h);
    int32_t stored = 0;
    for (const auto& e : entries) {
        for (int i = 0; i < kInterfaceTableSize; ++i) {
            // The empty-name check keeps a link entry with an empty name from filling unused
            // slots.
            if (!g_table.name[i].empty() && g_table.name[i] == e.name &&
                g_table.hardware[i].empty()) {
                g_table.hardware[i] = formatHardwareAddress(e.mac.data());
                ++stored;
                break;
            }
        }
    }
    return stored;
}

int32_t fillHardwareAddresses() {
    return fillHardwareAddresses(readLinkEntries());
}

}  // namespace tavex
