// The status page (used minutes and traffic) and the logout.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "EngineResult.h"
#include "TavexAuth.h"

using namespace engine_result;

namespace {

constexpr char kStatusMarker[] = "<!--TavexWebLoginID_1.htm-->";

std::string trimBlanks(const std::string& s) {
    const char* blanks = " \t\r\n";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// The traffic figure as the C library's decimal conversion reads it (leading white space, an
// optional sign, the digits up to the first other character, 0 when there are none), held to
// 32 bits: a figure beyond them gives the nearest end rather than an undefined value.
int32_t decimalCount(const std::string& text) {
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Whether a trimmed figure is a plain count: digits only, at most INT32_MAX. Only such a figure
// is offered as a number; the texts stay what the page gave either way.
bool isCount(const std::string& text) {
    if (text.empty()) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > INT32_MAX) return false;
    }
    return true;
}

}  // namespace

bool TavexAuth::isGatewayBanner(const std::string& server) {
    return server == "TavexServer1.0" || server == "TAVEX-IIS-2.00";
}

std::string TavexAuth::formatFlow(int32_t kb) {
    // The figure is a count of KiB shown as MiB with three decimals; a negative one would print
    // as "0.00-976", so its sign goes in front of the magnitude instead. One formatted write:
    // GCC 12 misreads "-" + std::string as an overlapping copy (-Wrestrict) at -O2 and above.
    const bool negative = kb < 0;
    const int32_t magnitude = negative ? (kb == INT32_MIN ? INT32_MAX : -kb) : kb;
    const int32_t whole = magnitude / 1024;
    const int32_t thousandths = (magnitude % 1024) * 1000 / 1024;
    char text[32];
    std::snprintf(text, sizeof text, "%s%d.%03d", negative ? "-" : "", whole, thousandths);
    return text;
}

// Opens tcp to the gateway and sends one GET; false when any step fails, with the detail naming
// the step under `operation`.
bool TavexAuth::getFromGateway(const char* path, const char* operation) {
    tcp.close();
    std::memset(ioBuffer, 0, sizeof ioBuffer);
    const std::string op = operation;
    if (!isWellFormedGateway(gateway)) {
        noteFailure(op + ": the gateway address \"" + printable(gateway) + "\" is not host[:port]");
        return false;
    }
    std::string host = hostPart(gateway);
    const std::string at = endpoint(host, portPart(gateway));
    if (tcp.connect(host, portPart(gateway)) != 1) {
        noteFailure(op + ": connect to " + at + ": " + tcp.lastError());
        return false;
    }
    if (!formatGet(path, host)) {
        noteFailure(op + ": request to " + at + " does not fit the buffer");
        return false;
    }
    if (!sendRequest(tcp)) {
        noteFailure(op + ": request to " + at + ": " + exchangeFailure);
        return false;
    }
    std::memset(ioBuffer, 0, sizeof ioBuffer);
    return true;
}

int TavexAuth::queryStatus() {
    const OperationScope bounded(*this, cfg.statusLimitMs);
    failureDetail.clear();
    statusOutcome = StatusOutcome::NoAnswer;
    if (!getFromGateway("/", "status")) return kNotOnline;
    const std::string at = endpoint(hostPart(gateway), portPart(gateway));
    int status = 0, length = 0;
    std::string server, location;
    if (readResponse(tcp, status, length, server, location, ioBuffer) != 1) {
        noteFailure("status: reading the answer from " + at + ": " + exchangeFailure);
        return kNotOnline;
    }
    const bool statusPage =
        status == 200 && isGatewayBanner(server) && std::strstr(ioBuffer, kStatusMarker);
    if (!statusPage) {
        // The gateway's own page 0 or login page, or its redirect to one, means it knows of no
        // login from here; anything else is no answer about the login at all.
        if (isGatewayBanner(server) && (status == 200 || status == 302)) {
            statusOutcome = StatusOutcome::NotLoggedIn;
            noteFailure("status: the gateway at " + at + " shows no login from this device (" +
                        answerSummary(status, server) + ")");
        } else {
            noteFailure("status: the answer from " + at + " is not the gateway's (" +
                        answerSummary(status, server) + ")");
        }
        return kNotOnline;
    }
    char work[kWorkSize];
    const std::string time = findStringBetween(ioBuffer, "time='", "';flow", work, kWorkSize);
    const std::string flow = findStringBetween(ioBuffer, "flow='", "';fsele", work, kWorkSize);
    if (time.empty() || flow.empty()) {
        // Nothing to show: the figures of the last good answer stay as they were.
        noteFailure("status: the status page from " + at + " gives no " +
                    (time.empty() ? "used-time" : "traffic") + " figure");
        return kNotOnline;
    }
    // The time is shown as the gateway wrote it ("1:05" stays "1:05"); the traffic, in KiB, is
    // turned into MiB with three decimals.
    timeText = trimBlanks(time);
    const std::string kb = trimBlanks(flow);
    flowText = formatFlow(decimalCount(kb));
    timeCount = isCount(timeText);
    flowCount = isCount(kb);
    statusOutcome = StatusOutcome::Online;
    return kSuccess;
}

int TavexAuth::logout() {
    const OperationScope bounded(*this, cfg.statusLimitMs);
    failureDetail.clear();
    if (!getFromGateway("/F.htm", "logout")) return kNetworkError;
    int status = 0, length = 0;
    std::string server, location;
    if (readResponse(tcp, status, length, server, location, ioBuffer) != 1) {
        noteFailure("logout: reading the answer from " +
                    endpoint(hostPart(gateway), portPart(gateway)) + ": " + exchangeFailure);
        return kNetworkError;
    }
    online = false;
    return kSuccess;
}
