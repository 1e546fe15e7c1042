/*
 * Checks that the interface table is filled from address and link lists: order is kept, aliases
 * and down interfaces are dropped, hardware addresses are formatted, and the count is capped. A
 * last test does the same on the machine's own interfaces. TableGuard clears the shared table
 * before each test and frees it after, so no test sees another's entries.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "InterfaceTable.h"

namespace tavex {
namespace {

struct TableGuard {
    TableGuard() { clearInterfaceTable(); }
    ~TableGuard() { freeInterfaceTable(); }
};

// Of six listed entries three are stored, in list order: lo, wlan0, usb0. The alias wlan0:1 is
// dropped, and so are both eth0 entries.
TEST(InterfaceTable, ListOrderAliasesAndDownInterfaces) {
    TableGuard g;
    const std::vector<IfAddrEntry> listed = {
        {"lo", "127.0.0.1", true},         {"wlan0", "192.168.1.20", true},
        {"wlan0:1", "192.168.1.21", true},  // alias: stored once
        {"eth0", "10.0.0.5", false},        // down: not stored
        {"eth0", "10.0.0.6", true},         // follows the down entry directly: skipped too
        {"usb0", "172.16.0.2", true},
    };
    ASSERT_EQ(fillInterfaceAddresses(listed), 3);
    auto& t = interfaceTable();
    EXPECT_EQ(t.name[0], "lo");
    EXPECT_EQ(t.name[1], "wlan0");
    EXPECT_EQ(t.ipv4[1], "192.168.1.20");
    EXPECT_EQ(t.name[2], "usb0");
    EXPECT_TRUE(t.name[3].empty());

    const std::vector<IfLinkEntry> links = {
        {"lo", {0, 0, 0, 0, 0, 0}},
        {"eth0", {1, 2, 3, 4, 5, 6}},  // not stored above: no hardware address kept
        {"wlan0", {0xa4, 0x5e, 0x60, 0x0b, 0xcd, 0xef}},
    };
    // Links are matched by name to stored entries: lo and wlan0 match, giving 2. eth0 is skipped,
    // and usb0, at index 2, gets no hardware address.
    EXPECT_EQ(fillHardwareAddresses(links), 2);
    EXPECT_EQ(t.hardware[0], "00:00:00:00:00:00");
    // The six bytes are written in upper-case hex joined by colons.
    EXPECT_EQ(t.hardware[1], "A4:5E:60:0B:CD:EF");
    EXPECT_TRUE(t.hardware[2].empty());
}

TEST(InterfaceTable, NeverMoreThan32Entries) {
    TableGuard g;
    std::vector<IfAddrEntry> listed;
    for (int i = 0; i < 50; ++i)
        listed.push_back({"if" + std::to_string(i), "10.0.0." + std::to_string(i), true});
    // Of 50 listed interfaces the table keeps the first ones in order, up to its size; the last
    // slot, 31, holds if31.
    EXPECT_EQ(fillInterfaceAddresses(listed), kInterfaceTableSize);
    EXPECT_EQ(interfaceTable().name[31], "if31");
}

TEST(InterfaceTable, ThisMachineHasLoopbackUp) {
    TableGuard g;
    int n = fillInterfaceAddresses();
    ASSERT_GE(n, 1);
    ASSERT_LE(n, kInterfaceTableSize);
    bool sawLoopback = false;
    for (int i = 0; i < n; ++i) {
        in_addr a{};
        EXPECT_EQ(inet_pton(AF_INET, interfaceTable().ipv4[i].c_str(), &a), 1);
        if (interfaceTable().name[i] == "lo") {
            sawLoopback = true;
            EXPECT_EQ(interfaceTable().ipv4[i], "127.0.0.1");
        }
    }
    EXPECT_TRUE(sawLoopback);
    fillHardwareAddresses();
    for (int i = 0; i < n; ++i) {
        const auto& h = interfaceTable().hardware[i];
        if (!h.empty()) {
            // Six two-digit bytes joined by five colons: 6×2+5 = 17 characters.
            EXPECT_EQ(h.size(), 17u) << h;
        }
    }
    // Freeing empties the table, so the first name reads as empty again.
    freeInterfaceTable();
    EXPECT_TRUE(interfaceTable().name[0].empty());
}

}  // namespace
}  // namespace tavex
