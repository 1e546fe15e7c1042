// The gateway's first page, as it lies in the engine's buffer after discovery read it.
// Input: the page; or "@", a redirect location, a line end and then the page.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "TavexAuth.h"

namespace {

TavexAuth& engine() {
    static TavexAuth e(EngineConfig{.updateHost = "127.0.0.1", .updatePort = 9});
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::string location;
    if (size > 0 && text[0] == '@') {
        const char* eol = static_cast<const char*>(std::memchr(text, '\n', size));
        size_t cut = eol ? static_cast<size_t>(eol - text) : size;
        location.assign(text + 1, cut - 1);
        size_t skip = eol ? cut + 1 : size;
        text += skip;
        size -= skip;
    }
    char* buffer = engine().buffer();
    // readResponse leaves at most all but the last byte filled, the rest zero.
    size_t n = std::min(size, TavexAuth::kIoBufferSize - 1);
    std::memset(buffer, 0, TavexAuth::kIoBufferSize);
    std::memcpy(buffer, text, n);

    engine().setGateway(std::string());
    int r = engine().Page0Process(200, static_cast<int>(n), "TavexServer1.0", location);
    fuzzRequire(r == 1 || r == -102 || r == -103, "Page0Process answers a known code");
    if (r == 1) {
        fuzzRequire(TavexAuth::isWellFormedGateway(engine().getGateway()),
                    "only a well-formed gateway is taken");
    }
    return 0;
}
