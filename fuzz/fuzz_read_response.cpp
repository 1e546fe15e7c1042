// One gateway answer read through a transport that hands it out in pieces. The first input byte
// is the piece size (0: as much as the reader asks for); the rest is what the peer sends.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "PieceTransport.h"
#include "TavexAuth.h"

namespace {

TavexAuth& engine() {
    // The fake transport never stalls, so the limit is only a guard against a reader that loops.
    static TavexAuth e(
        EngineConfig{.updateHost = "127.0.0.1", .updatePort = 9, .responseLimitMs = 5000});
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    PieceTransport transport(data + 1, size - 1, data[0]);
    char* buffer = engine().buffer();
    // As the engine's callers do before every read.
    std::memset(buffer, 0, TavexAuth::kIoBufferSize);

    int status = -1, contentLength = -1;
    std::string server = "stale", location;
    int r = engine().readResponse(transport, status, contentLength, server, location, buffer);

    fuzzRequire(r == 1 || r == -1, "readResponse answers 1 or -1");
    fuzzRequire(buffer[TavexAuth::kIoBufferSize - 1] == 0, "the buffer's last byte stays zero");
    // The three characters after "HTTP/1.1 ", read as a number (a sign included).
    fuzzRequire(status >= -99 && status <= 999, "the status comes from three characters");
    fuzzRequire(contentLength >= 0 && static_cast<size_t>(contentLength) < TavexAuth::kIoBufferSize,
                "a content length fits the buffer");
    fuzzRequire(server.size() < TavexAuth::kWorkSize, "the server name is cut to the work size");
    fuzzRequire(location.size() < TavexAuth::kWorkSize, "the location is cut to the work size");
    // A declared body is only ever made of bytes the peer sent.
    if (r == 1) {
        fuzzRequire(static_cast<size_t>(contentLength) <= size - 1, "the body came from the peer");
    }
    return 0;
}
