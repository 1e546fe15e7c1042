// Finding the gateway: ask a public host for "/" and see who answers.
#include <cctype>
#include <cstring>

#include "InterfaceTable.h"
#include "TavexAuth.h"

namespace {

constexpr char kPage0Marker[] = "<!--TavexWebLoginID_0.htm-->";

bool isDottedQuad(const std::string& h) {
    int parts = 0;
    size_t i = 0;
    while (i <= h.size()) {
        size_t start = i;
        long v = 0;
        while (i < h.size() && std::isdigit(static_cast<unsigned char>(h[i])) && i - start < 3)
            v = v * 10 + (h[i++] - '0');
        if (i == start || v > 255) return false;
        ++parts;
        if (i == h.size()) break;
        if (h[i] != '.') return false;
        ++i;
    }
    return parts == 4;
}

bool isDnsName(const std::string& h) {
    if (h.empty() || h.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        char c = h[i];
        if (c == '.') {
            if (label == 0 || h[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
        if (label == 0 && c == '-') return false;
        if (++label > 63) return false;
    }
    return label > 0 || h.back() == '.';
}

}  // namespace

bool TavexAuth::isWellFormedGateway(const std::string& g) {
    auto colon = g.find(':');
    std::string host = g.substr(0, colon);
    bool allDigitsAndDots =
        !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    if (allDigitsAndDots ? !isDottedQuad(host) : !isDnsName(host)) return false;
    if (colon == std::string::npos) return true;
    std::string port = g.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long p = std::stol(port);
    return p >= 1 && p <= 65535;
}

bool TavexAuth::isLocalAddress(const std::string& address) {
    using namespace tavex;
    clearInterfaceTable();
    int count = fillInterfaceAddresses();
    bool found = false;
    for (int i = 0; i < count && i < kInterfaceTableSize; ++i) {
        if (interfaceTable().ipv4[i] == address) {
            found = true;
            break;
        }
    }
    freeInterfaceTable();
    return found;
}

int TavexAuth::Page0Process(int /*status*/, int /*contentLength*/, std::string /*server*/,
                            std::string location) {
    char work[kWorkSize];
    std::string client = findStringBetween(ioBuffer, "v46ip='", "'", work, kWorkSize);
    if (client.empty()) client = findStringBetween(ioBuffer, "v46ip=\"", "\"", work, kWorkSize);
    if (location.empty()) {
        location = findStringBetween(ioBuffer, "v4serip='", "'", work, kWorkSize);
        if (location.empty())
            location = findStringBetween(ioBuffer, "v4serip=\"", "\"", work, kWorkSize);
    }
    if (client.empty() || !isLocalAddress(client)) return -102;
    // The address goes into a connect and a Host header: anything but host[:port] is no gateway.
    if (location.empty() || !isWellFormedGateway(location)) return -103;
    gateway = location;
    return 1;
}

// Connects tcp to host:port, sends GET "/" with the given Host text and reads the answer.
bool TavexAuth::fetchRoot(const std::string& host, unsigned port, const std::string& hostText,
                          int& status, int& length, std::string& server, std::string& location) {
    tcp.close();
    std::memset(ioBuffer, 0, sizeof ioBuffer);
    if (tcp.connect(host, port) != 1) return false;
    if (!formatGet("/", hostText) || !sendRequest(tcp)) return false;
    std::memset(ioBuffer, 0, sizeof ioBuffer);
    return readResponse(tcp, status, length, server, location, ioBuffer) == 1;
}

int TavexAuth::discoverPortal() {
    int status = 0, length = 0;
    std::string server, location;
    if (!fetchRoot(cfg.probeHost, cfg.probePort, cfg.probeHost, status, length, server, location))
        return -101;
    auto isPage0 = [&] {
        return status == 200 && isGatewayBanner(server) && std::strstr(ioBuffer, kPage0Marker);
    };
    if (!location.empty() && status == 302) {
        if (!isWellFormedGateway(location)) return -103;
        std::string redirect = location;
        if (!fetchRoot(hostPart(redirect), portPart(redirect), redirect, status, length, server,
                       location)) {
            return -101;
        }
        if (!isPage0()) return -103;
        return Page0Process(status, length, server, redirect);
    }
    if (!isPage0()) return -104;
    return Page0Process(status, length, server, std::string());
}
