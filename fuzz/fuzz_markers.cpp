// The marker search every page is taken apart with, and the gateway address checks.
// Input: one byte choosing the value buffer (0: none, the engine's own), then the begin marker,
// a zero byte, the end marker, a zero byte and the text. The text is also tried as a gateway,
// and its first four bytes as a traffic figure.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "TavexAuth.h"

namespace {

void checkGateway(const std::string& gateway) {
    std::string host = hostPart(gateway);
    unsigned port = portPart(gateway);
    if (!TavexAuth::isWellFormedGateway(gateway)) return;
    // What the engine connects to once it has accepted an address.
    fuzzRequire(!host.empty() && host.size() <= 253, "an accepted gateway has a host");
    fuzzRequire(host.find(':') == std::string::npos, "the host part holds no port");
    fuzzRequire(port >= 1 && port <= 65535, "an accepted gateway has a usable port");
}

// The status page's traffic figure: "[-]whole.thousandths" in MiB, the sign only in front.
void checkFlow(const std::string& text) {
    int32_t kb = 0;
    std::memcpy(&kb, text.data(), std::min(text.size(), sizeof kb));
    std::string flow = TavexAuth::formatFlow(kb);
    size_t dot = flow.find('.');
    fuzzRequire(dot != std::string::npos && dot > (kb < 0 ? 1u : 0u) &&
                    flow.size() - dot - 1 == 3 &&
                    flow.find_first_not_of("0123456789", dot + 1) == std::string::npos &&
                    flow.find_first_not_of("0123456789", kb < 0 ? 1 : 0) == dot,
                "a flow figure is digits, a point and three digits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Heap storage of exactly the chosen size, so a write past it is caught.
    std::vector<char> own(data[0]);
    char* buffer = own.empty() ? nullptr : own.data();
    int limit = own.empty() ? TavexAuth::kWorkSize : static_cast<int>(own.size());

    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t first = rest.find('\0');
    size_t second = first == std::string::npos ? first : rest.find('\0', first + 1);
    std::string begin = rest.substr(0, first);
    std::string end =
        first == std::string::npos ? std::string() : rest.substr(first + 1, second - first - 1);
    std::string text = second == std::string::npos ? std::string() : rest.substr(second + 1);

    std::string value =
        TavexAuth::findStringBetween(text.c_str(), begin.c_str(), end.c_str(), buffer, limit);
    fuzzRequire(value.size() < static_cast<size_t>(limit), "the value is cut to the buffer");
    if (buffer) {
        fuzzRequire(
            std::memcmp(buffer, value.data(), value.size()) == 0 && buffer[value.size()] == 0,
            "the buffer holds the value, zero-terminated");
    }
    if (!value.empty()) {
        fuzzRequire(text.find(value) != std::string::npos, "the value is part of the text");
    }

    checkGateway(text);
    checkFlow(text);
    checkGateway(std::string(rest.c_str()));
    return 0;
}
