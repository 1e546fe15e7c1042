/*
 * Fills a shared interface table from address and link listings and checks what it keeps: listing
 * order, aliases folded into one entry, down interfaces left out, a cap at kInterfaceTableSize,
 * hardware addresses in colon-separated upper-case hex, and the machine's own interfaces. Address
 * entries are filled first and link entries are then matched to them by name. Every test empties
 * the table before it starts and frees it when it ends. The last test runs many fill-and-check
 * cycles on several threads at once, each inside an InterfaceTableUse, and requires that no cycle
 * sees another thread's entries.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "InterfaceTable.h"

namespace tavex {
namespace {

// Clearing on entry and freeing on exit gives each test an empty table, whatever an earlier test
// or a failed assertion left behind.
struct TableGuard {
    TableGuard() { clearInterfaceTable(); }
    ~TableGuard() { freeInterfaceTable(); }
};

TEST(InterfaceTable, ListOrderAliasesAndDownInterfaces) {
    TableGuard g;
    // Six entries go in and three should be stored, in listing order: lo, wlan0 and usb0.
    const std::vector<IfAddrEntry> listed = {
        {"lo", "127.0.0.1", true},         {"wlan0", "192.168.1.20", true},
        {"wlan0:1", "192.168.1.21", true},  // alias: stored once
        {"eth0", "10.0.0.5", false},        // down: not stored
        {"eth0", "10.0.0.6", true},         // follows the down entry directly: skipped too
        {"usb0", "172.16.0.2", true},
    };
    // The return value is the number of entries stored, not the number listed.
    ASSERT_EQ(fillInterfaceAddresses(listed), 3);
    auto& t = interfaceTable();
    EXPECT_EQ(t.name[0], "lo");
    EXPECT_EQ(t.name[1], "wlan0");
    EXPECT_EQ(t.ipv4[1], "192.168.1.20");
    EXPECT_EQ(t.name[2], "usb0");
    EXPECT_TRUE(t.name[3].empty());

    // Link entries are matched by name against the stored entries, so only lo and wlan0 count
    // here. The returned 2 counts matches, not link entries.
    const std::vector<IfLinkEntry> links = {
        {"lo", {0, 0, 0, 0, 0, 0}},
        {"eth0", {1, 2, 3, 4, 5, 6}},  // not stored above: no hardware address kept
        {"wlan0", {0xa4, 0x5e, 0x60, 0x0b, 0xcd, 0xef}},
    };
    EXPECT_EQ(fillHardwareAddresses(links), 2);
    // Six bytes give 17 characters: two hex digits each, joined by five colons, with upper-case
    // letters as the next line checks.
    EXPECT_EQ(t.hardware[0], "00:00:00:00:00:00");
    EXPECT_EQ(t.hardware[1], "A4:5E:60:0B:CD:EF");
    // usb0 was stored but had no link entry, so its hardware address stays empty.
    EXPECT_TRUE(t.hardware[2].empty());
}

// Fifty distinct, up entries overflow the table; only the first ones in listing order are kept.
TEST(InterfaceTable, NeverMoreThan32Entries) {
    TableGuard g;
    std::vector<IfAddrEntry> listed;
    for (int i = 0; i < 50; ++i)
        listed.push_back({"if" + std::to_string(i), "10.0.0." + std::to_string(i), true});
    EXPECT_EQ(fillInterfaceAddresses(listed), kInterfaceTableSize);
    // Index 31 holding "if31" shows that the cap is 32 and that the kept entries are the first 32,
    // in listing order.
    EXPECT_EQ(interfaceTable().name[31], "if31");
}

// The argument-free overloads read the real machine, so only properties that hold on any host with
// loopback up are checked.
TEST(InterfaceTable, ThisMachineHasLoopbackUp) {
    TableGuard g;
    int n = fillInterfaceAddresses();
    ASSERT_GE(n, 1);
    ASSERT_LE(n, kInterfaceTableSize);
    bool sawLoopback = false;
    for (int i = 0; i < n; ++i) {
        in_addr a{};
        // Every stored address must parse as dotted IPv4; inet_pton returns 1 only on success.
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
            // An interface with no hardware address may stay empty, but one that is filled must
            // have the full 17-character form.
            EXPECT_EQ(h.size(), 17u) << h;
        }
    }
    freeInterfaceTable();
    // After freeing, the first name is empty again, so the table holds no entries.
    EXPECT_TRUE(interfaceTable().name[0].empty());
}

// Worker threads and the main thread use the one table at once: each use must see only what it
// filled in itself, from the first entry to the hardware addresses.
TEST(InterfaceTable, ConcurrentUsesSeeOnlyTheirOwnEntries) {
    // Thread t stores t + 1 entries, so the threads' tables differ in length and a leftover entry
    // from a longer fill can be seen.
    constexpr int kThreads = 4;
    constexpr int kUses = 2000;
    std::vector<int> mixedUps(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mixedUps] {
            const std::string tag = std::string("t").append(std::to_string(t));
            std::vector<IfAddrEntry> addresses;
            std::vector<IfLinkEntry> links;
            for (int i = 0; i <= t; ++i) {  // a different count in each thread
                const std::string name = tag + "if" + std::to_string(i);
                addresses.push_back(
                    {name, "10." + std::to_string(t) + ".0." + std::to_string(i), true});
                links.push_back(
                    {name, {0x02, static_cast<uint8_t>(t), 0, 0, 0, static_cast<uint8_t>(i)}});
            }
            for (int use = 0; use < kUses; ++use) {
                // Each cycle fills, reads and checks the table inside one InterfaceTableUse.
                InterfaceTableUse guard;
                const int count = fillInterfaceAddresses(addresses);
                const int stored = fillHardwareAddresses(links);
                const InterfaceTable& table = interfaceTable();
                // An empty slot just past this thread's entries shows that no longer fill from
                // another thread is left over in the table.
                bool own = count == t + 1 && stored == t + 1 && table.name[t + 1].empty();
                for (int i = 0; own && i <= t; ++i) {
                    own = table.name[i] == addresses[i].name &&
                          table.ipv4[i] == addresses[i].ipv4 &&
                          table.hardware[i] == formatHardwareAddress(links[i].mac.data());
                }
                if (!own) ++mixedUps[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each thread counts its own failures in its own slot, so the counters need no locking.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mixedUps[t], 0) << "thread " << t;
    // The last use freed the table on its way out.
    EXPECT_TRUE(interfaceTable().name[0].empty());
}

}  // namespace
}  // namespace tavex
