// The push service's replies: the first byte picks the stage (bit 0 clear: the challenge reply,
// set: the registration reply) and whether the rest is the reply body alone (bit 1 clear) or the
// whole HTTP reply as it comes off the socket (bit 1 set; bits 2 to 7 give the size of the pieces
// it arrives in, 0 for all at once), which the client's reply reader takes apart first. The body
// goes through the JSON reader and the operator's handler for that stage, as a reply off the
// wire would; nothing is sent (a registration the challenge handler queues is dropped by a
// cancel before it could run).
#include <json/value.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FuzzCheck.h"
#include "HttpClient.h"
#include "HttpResponseReader.h"
#include "MITJSON.h"
#include "UpdateRequestOperator.h"

using tavex::HttpClient;
using tavex::HttpResponseReader;
using tavex::MITJSON;
using tavex::UpdateRequestOperator;

namespace {

struct Seen {
    int offers = 0;
    int ended = 0;
    bool force = false;
};

// What the operator posts to its loop, run by hand after each input.
std::deque<std::function<void()>>& posted() {
    static std::deque<std::function<void()>> tasks;
    return tasks;
}

UpdateRequestOperator& op(Seen** seen) {
    static Seen current;
    static tavex::UpdateRequestOperatorDelegate delegate;
    static UpdateRequestOperator* instance = [] {
        UpdateRequestOperator::Config c;
        c.serviceUrl = "http://127.0.0.1:9/";
        auto* o = new UpdateRequestOperator(
            c, [](std::function<void()> task) { posted().push_back(std::move(task)); });
        delegate.hasNewVersion = [](const std::optional<std::string>&,
                                    const std::optional<std::string>&,
                                    const std::optional<std::string>&, bool force) {
            ++current.offers;
            current.force = force;
        };
        delegate.ended = [] { ++current.ended; };
        o->setDelegate(&delegate);
        return o;
    }();
    *seen = &current;
    return *instance;
}

bool isText(const Json::Value& o, const char* key, const char* text) {
    const Json::Value* v =
        o.isObject() ? o.find(key, key + std::char_traits<char>::length(key)) : nullptr;
    return v && v->isString() && v->asString() == text;
}

const Json::Value* member(const Json::Value& o, const char* key) {
    return o.isObject() ? o.find(key, key + std::char_traits<char>::length(key)) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Seen* seen = nullptr;
    UpdateRequestOperator& o = op(&seen);
    *seen = Seen{};
    const bool registration = (data[0] & 1) != 0;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 2) != 0) {
        // As HttpClient reads it: in pieces, then the peer closes.
        const size_t piece = data[0] >> 2 ? size_t(data[0] >> 2) : body.size() + 1;
        HttpResponseReader reader(HttpClient::kMaxResponseBytes);
        size_t fed = 0;
        for (; fed < body.size() && reader.state() == HttpResponseReader::State::Reading;
             fed += piece)
            reader.feed(body.data() + fed, std::min(piece, body.size() - fed));
        reader.finishAtClose();
        fuzzRequire(reader.state() != HttpResponseReader::State::Reading,
                    "a closed connection ends the reply");
        fuzzRequire(reader.headerBytes() <= HttpResponseReader::kMaxHeaderBytes,
                    "the header stays within its limit");
        fuzzRequire(reader.body().size() <= size_t(HttpClient::kMaxResponseBytes),
                    "the body stays within its limit");
        fuzzRequire(reader.body().size() <= body.size(), "the body came from the peer");
        if (reader.state() != HttpResponseReader::State::Done) {
            fuzzRequire(!reader.problem().empty() && reader.body().empty(),
                        "a failed reply says why and keeps nothing");
            return 0;  // the client reports a failed request: no handler runs
        }
        fuzzRequire(reader.status() >= 100 && reader.status() <= 999,
                    "a read reply has a status of three digits");
        body = reader.body();
    }
    const std::optional<Json::Value> reply = MITJSON::objectWithJSONData(body);
    fuzzRequire(!reply || reply->isObject() || reply->isArray() || reply->isString(),
                "a parsed reply is an object, an array or a text");
    const Json::Value obj = reply ? *reply : Json::Value();
    const bool retOk = isText(obj, "ret", "0");
    if (registration) {
        o.handleRegistTokenId(reply);
        const Json::Value* b = member(obj, "body");
        const bool agreed = retOk && b && b->isObject();
        fuzzRequire(seen->offers == (agreed ? 1 : 0), "an offer exactly for the agreed form");
        fuzzRequire(seen->ended == (agreed ? 0 : 1), "an unusable reply ends the exchange");
        if (agreed)
            fuzzRequire(seen->force == isText(*b, "isforceupgrade", "1"),
                        "compulsory only for the text \"1\"");
    } else {
        o.handleGetChallenge(reply);
        const Json::Value* c = member(obj, "chanllenge");
        const bool agreed = retOk && c && c->isString();
        fuzzRequire(seen->offers == 0, "no offer from a challenge reply");
        fuzzRequire(seen->ended == (agreed ? 0 : 1), "an unusable challenge ends the exchange");
    }
    // A queued registration must find the exchange cancelled and send nothing.
    o.cancel();
    while (!posted().empty()) {
        const std::function<void()> task = std::move(posted().front());
        posted().pop_front();
        task();
    }
    fuzzRequire(!o.httpClient().isRunning(), "nothing is sent after a cancel");
    return 0;
}
