// Process-wide table of the device's network interfaces: names, IPv4 addresses and hardware
// addresses in three parallel arrays. Shared by the engine and the utilities, which run on worker
// threads and on the main thread: every use holds an InterfaceTableUse, which keeps other uses
// out, clears the table on entry and frees it on exit. Within it a use runs
// fillInterfaceAddresses, optionally fillHardwareAddresses, and reads what it needs. The plain
// functions take no lock; single-threaded tests may call them directly.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavex {

constexpr int kInterfaceTableSize = 32;

struct InterfaceTable {
    std::array<std::string, kInterfaceTableSize> name;      // cut at the first ':'
    std::array<std::string, kInterfaceTableSize> ipv4;      // dotted quad
    std::array<std::string, kInterfaceTableSize> hardware;  // "AA:BB:CC:DD:EE:FF"
};

// The one table of the process.
InterfaceTable& interfaceTable();

// One use of the table: holds the process-wide lock, clears the table on entry and frees it on
// exit. Not reentrant: a thread holding one must not make another.
class InterfaceTableUse {
  public:
    InterfaceTableUse();
    ~InterfaceTableUse();
    InterfaceTableUse(const InterfaceTableUse&) = delete;
    InterfaceTableUse& operator=(const InterfaceTableUse&) = delete;
};

void clearInterfaceTable();
// Names and IPv4 addresses of the interfaces that are up; returns how many were stored (<= 32).
int32_t fillInterfaceAddresses();
// Hardware addresses for the names already stored; returns how many were stored.
int32_t fillHardwareAddresses();
void freeInterfaceTable();

// What the operating system reports, in the order it lists it. The fill functions walk these
// lists; tests feed their own through the overloads below.
struct IfAddrEntry {
    std::string name;  // as listed, alias suffix included
    std::string ipv4;
    bool up = false;
};
struct IfLinkEntry {
    std::string name;
    std::array<uint8_t, 6> mac{};
};

int32_t fillInterfaceAddresses(const std::vector<IfAddrEntry>& entries);
int32_t fillHardwareAddresses(const std::vector<IfLinkEntry>& entries);

// Format six bytes as upper-case "%02X:%02X:..."
std::string formatHardwareAddress(const uint8_t* bytes);

}  // namespace tavex
