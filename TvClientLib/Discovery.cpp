// Finding the gateway: ask a public host for "/" and see who answers.
#include <cctype>
#include <cstring>

#include "EngineResult.h"
#include "InterfaceTable.h"
#include "TavexAuth.h"

using namespace engine_result;

namespace {

// Text that must appear in an answer's body for isPage0 in discoverPortal to take it for the
// portal's first page.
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

// Labels of 1 to 63 letters, digits, '-' or '_', at most 253 characters in all; a label may not
// start with '-', and one followed by a dot may not end with it. One trailing dot is allowed, so
// "gw." passes while "." and "a..b" fail on an empty label.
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

// Compares the exact dotted-quad text with the addresses of interfaces that are up, under the
// table lock for the whole scan.
bool TavexAuth::isLocalAddress(const std::string& address) {
    using namespace tavex;
    InterfaceTableUse use;
    int count = fillInterfaceAddresses();
    for (int i = 0; i < count && i < kInterfaceTableSize; ++i) {
        if (interfaceTable().ipv4[i] == address) return true;
    }
    return false;
}

// Reads the client address and the gateway from the page in ioBuffer, quoted with ' or ". A
// non-empty location is the gateway the redirect named and wins over the page's own. No client, or
// one none of this device's interfaces has, gives kUsingNat; an unusable gateway gives kNoPortal;
// otherwise the gateway is kept.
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
    if (client.empty()) {
        noteFailure("login: the portal page names no client address");
        return kUsingNat;
    }
    if (!isLocalAddress(client)) {
        noteFailure("login: the portal sees this device as " + printable(client) +
                    ", an address none of its interfaces has");
        return kUsingNat;
    }
    // The address goes into a connect and a Host header: anything but host[:port] is no gateway.
    if (location.empty() || !isWellFormedGateway(location)) {
        noteFailure("login: the portal page names no usable gateway address (\"" +
                    printable(location) + "\")");
        return kNoPortal;
    }
    gateway = location;
    return kSuccess;
}

// Connects tcp to host:port, sends GET "/" with the given Host text and reads the answer; on
// failure the detail names the step, with `what` naming the peer.
bool TavexAuth::fetchRoot(const char* what, const std::string& host, unsigned port,
                          const std::string& hostText, int& status, int& length,
                          std::string& server, std::string& location) {
    // Drops any connection left from an earlier step before connecting again.
    tcp.close();
    std::memset(ioBuffer, 0, sizeof ioBuffer);
    const std::string at = endpoint(host, port);
    if (tcp.connect(host, port) != 1) {
        noteFailure(std::string("login: ") + what + " connect to " + at + ": " + tcp.lastError());
        return false;
    }
    if (!formatGet("/", hostText)) {
        noteFailure(std::string("login: ") + what + " request to " + at +
                    " does not fit the buffer");
        return false;
    }
    if (!sendRequest(tcp)) {
        noteFailure(std::string("login: ") + what + " request to " + at + ": " + exchangeFailure);
        return false;
    }
    // formatGet filled the buffer with the request; zeroing it again keeps everything past the
    // answer zero, so the answer can be searched as text.
    std::memset(ioBuffer, 0, sizeof ioBuffer);
    if (readResponse(tcp, status, length, server, location, ioBuffer) != 1) {
        noteFailure(std::string("login: ") + what + " answer from " + at + ": " + exchangeFailure);
        return false;
    }
    return true;
}

// Asks the public host for "/". A 302 is the portal's redirect: the named address is checked and
// asked for "/" with that address as Host, and its answer must be the portal's first page. Without
// a redirect, a first-page answer means the portal answered in the public host's place; any other
// answer means the network is open. isPage0 captures by reference, so after the second fetch it
// judges that answer.
int TavexAuth::discoverPortal() {
    int status = 0, length = 0;
    std::string server, location;
    if (!fetchRoot("probe", cfg.probeHost, cfg.probePort, cfg.probeHost, status, length, server,
                   location))
        return kNetworkError;
    auto isPage0 = [&] {
        return status == 200 && isGatewayBanner(server) && std::strstr(ioBuffer, kPage0Marker);
    };
    // readResponse fills location only for a 302 whose Location is plain http, so any other
    // redirect falls through to the page check.
    if (!location.empty() && status == 302) {
        if (!isWellFormedGateway(location)) {
            noteFailure("login: the probe was redirected to an unusable address (\"" +
                        printable(location) + "\")");
            return kNoPortal;
        }
        // Copied because the second fetch overwrites location.
        std::string redirect = location;
        if (!fetchRoot("portal", hostPart(redirect), portPart(redirect), redirect, status, length,
                       server, location)) {
            return kNetworkError;
        }
        if (!isPage0()) {
            noteFailure("login: the answer from " +
                        endpoint(hostPart(redirect), portPart(redirect)) +
                        " is not a portal page (" + answerSummary(status, server) + ")");
            return kNoPortal;
        }
        // The redirect address becomes the gateway, in place of the page's own.
        return Page0Process(status, length, server, redirect);
    }
    if (!isPage0()) {
        noteFailure(
            "login: the probe was answered by the site itself: the network is already open");
        return kAlreadyOpen;
    }
    // Empty, so Page0Process takes the gateway from the page.
    return Page0Process(status, length, server, std::string());
}
