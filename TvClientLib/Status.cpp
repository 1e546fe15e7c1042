// The status page (used minutes and traffic) and the logout.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TavexAuth.h"

namespace {

constexpr char kStatusMarker[] = "<!--TavexWebLoginID_1.htm-->";

std::string trimBlanks(const std::string& s) {
    const char* blanks = " \t\r\n";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

}  // namespace

bool TavexAuth::isGatewayBanner(const std::string& server) {
    return server == "TavexServer1.0" || server == "TAVEX-IIS-2.00";
}

std::string TavexAuth::formatFlow(int32_t kb) {
    // The figure is a count of KiB; a negative one would print as "0.00-976", so show its sign
    // in front of the magnitude instead.
    if (kb < 0) return "-" + formatFlow(kb == INT32_MIN ? INT32_MAX : -kb);
    int32_t whole = kb / 1024;
    int32_t r = (kb % 1024) * 1000;
    int32_t thousandths = r / 1024;
    const char* separator = r < 10240 ? ".00" : (r < 102400 ? ".0" : ".");
    char text[64];
    std::snprintf(text, sizeof text, "%d%s%d", whole, separator, thousandths);
    return text;
}

// Opens tcp to the gateway and sends one GET; false when any step fails.
bool TavexAuth::getFromGateway(const char* path) {
    tcp.close();
    std::memset(ioBuffer, 0, sizeof ioBuffer);
    if (!isWellFormedGateway(gateway)) return false;
    std::string host = hostPart(gateway);
    if (tcp.connect(host, portPart(gateway)) != 1) return false;
    if (!formatGet(path, host) || !sendRequest(tcp)) return false;
    std::memset(ioBuffer, 0, sizeof ioBuffer);
    return true;
}

int TavexAuth::queryStatus() {
    if (!getFromGateway("/")) return 0;
    int status = 0, length = 0;
    std::string server, location;
    if (readResponse(tcp, status, length, server, location, ioBuffer) != 1 || status != 200)
        return 0;
    if (!isGatewayBanner(server)) return 0;
    if (!std::strstr(ioBuffer, kStatusMarker)) return 0;
    char work[kWorkSize];
    std::string time = findStringBetween(ioBuffer, "time='", "';flow", work, kWorkSize);
    std::string flow = findStringBetween(ioBuffer, "flow='", "';fsele", work, kWorkSize);
    if (time.empty() || flow.empty()) return 0;
    timeText = trimBlanks(time);
    // Like the C library's conversion, but a figure too large for 32 bits is clamped rather
    // than left undefined.
    long long kb = std::strtoll(trimBlanks(flow).c_str(), nullptr, 10);
    if (kb > INT32_MAX) kb = INT32_MAX;
    if (kb < INT32_MIN) kb = INT32_MIN;
    flowText = formatFlow(static_cast<int32_t>(kb));
    return 1;
}

int TavexAuth::logout() {
    if (!getFromGateway("/F.htm")) return -101;
    int status = 0, length = 0;
    std::string server, location;
    if (readResponse(tcp, status, length, server, location, ioBuffer) != 1) return -101;
    online = false;
    return 1;
}
