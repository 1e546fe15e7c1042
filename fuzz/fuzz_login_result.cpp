// A login result page as the gateway sends it: charset conversion, the result markers, the
// fields between them and the JSON message list.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "TavexAuth.h"

namespace {

TavexAuth& engine() {
    // A success starts a report: it goes to a closed port on this machine, never further.
    static TavexAuth e(EngineConfig{.updateHost = "127.0.0.1", .updatePort = 9});
    return e;
}

bool isKnownResult(int r) {
    return r == 1 || r == -103 || (r >= -117 && r <= -105) || r == -130;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The page reaches the engine as zero-terminated text (a zero inside simply ends it).
    std::string page(reinterpret_cast<const char*>(data), size);
    int r = engine().evaluateLoginResult(page.c_str());
    if (r == 1) fuzzRequire(TavexAuth::waitForUpdateReports(10000), "the report ends in time");

    fuzzRequire(isKnownResult(r), "evaluateLoginResult answers a known code");
    fuzzRequire(engine().getMessage().size() < TavexAuth::kWorkSize, "the message is cut");
    fuzzRequire(engine().getBoundIp().size() < TavexAuth::kWorkSize, "the bound address is cut");
    fuzzRequire(engine().getBoundMac().size() < TavexAuth::kWorkSize, "the bound MAC is cut");
    return 0;
}
