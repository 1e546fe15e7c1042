// The push service's replies: the first byte picks the stage (bit 0 clear: the challenge reply,
// set: the registration reply) and whether the rest is the reply body alone (bit 1 clear) or the
// whole HTTP reply as it comes off the socket (bit 1 set; bits 2 to 7 give the size of the pieces
// it arrives in, 0 for all at once), which the client's reply reader takes apart first. The body
// goes through the JSON reader and the operator's handler for that stage, as a reply off the
// wire would; nothing is sent (a registration the challenge handler queues is dropped by a
// cancel before it could run).
#include <QByteArray>
#include <QCoreApplication>
#include <QJsonObject>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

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

UpdateRequestOperator& op(Seen** seen) {
    static int argc = 1;
    static char name[] = "fuzz_push_reply";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Seen current;
    static tavex::UpdateRequestOperatorDelegate delegate;
    static UpdateRequestOperator* instance = [] {
        UpdateRequestOperator::Config c;
        c.serviceUrl = QStringLiteral("http://127.0.0.1:9/");
        auto* o = new UpdateRequestOperator(c);
        delegate.hasNewVersion = [](const std::optional<QString>&, const std::optional<QString>&,
                                    const std::optional<QString>&, bool force) {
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

QString textOf(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Seen* seen = nullptr;
    UpdateRequestOperator& o = op(&seen);
    *seen = Seen{};
    const bool registration = (data[0] & 1) != 0;
    QByteArray body(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    if ((data[0] & 2) != 0) {
        // As HttpClient reads it: in pieces, then the peer closes.
        const qsizetype piece = data[0] >> 2 ? data[0] >> 2 : body.size() + 1;
        HttpResponseReader reader(HttpClient::kMaxResponseBytes);
        qsizetype fed = 0;
        for (; fed < body.size() && reader.state() == HttpResponseReader::State::Reading;
             fed += piece)
            reader.feed(body.constData() + fed, std::min(piece, body.size() - fed));
        reader.finishAtClose();
        fuzzRequire(reader.state() != HttpResponseReader::State::Reading,
                    "a closed connection ends the reply");
        fuzzRequire(reader.headerBytes() <= HttpResponseReader::kMaxHeaderBytes,
                    "the header stays within its limit");
        fuzzRequire(reader.body().size() <= HttpClient::kMaxResponseBytes,
                    "the body stays within its limit");
        fuzzRequire(reader.body().size() <= body.size(), "the body came from the peer");
        if (reader.state() != HttpResponseReader::State::Done) {
            fuzzRequire(!reader.problem().isEmpty() && reader.body().isEmpty(),
                        "a failed reply says why and keeps nothing");
            return 0;  // the client reports a failed request: no handler runs
        }
        fuzzRequire(reader.status() >= 100 && reader.status() <= 999,
                    "a read reply has a status of three digits");
        body = reader.body();
    }
    const std::optional<QJsonValue> reply = MITJSON::objectWithJSONData(body);
    fuzzRequire(!reply || !reply->isUndefined(), "a parsed reply is a value");
    const QJsonObject obj = reply && reply->isObject() ? reply->toObject() : QJsonObject();
    const bool retOk = reply && reply->isObject() && obj.value("ret").isString() &&
                       obj.value("ret").toString() == QLatin1String("0");
    if (registration) {
        o.handleRegistTokenId(reply);
        const bool agreed = retOk && obj.value("body").isObject();
        fuzzRequire(seen->offers == (agreed ? 1 : 0), "an offer exactly for the agreed form");
        fuzzRequire(seen->ended == (agreed ? 0 : 1), "an unusable reply ends the exchange");
        if (agreed)
            fuzzRequire(seen->force == (textOf(obj.value("body").toObject(), "isforceupgrade") ==
                                        QLatin1String("1")),
                        "compulsory only for the text \"1\"");
    } else {
        o.handleGetChallenge(reply);
        const bool agreed = retOk && obj.value("chanllenge").isString();
        fuzzRequire(seen->offers == 0, "no offer from a challenge reply");
        fuzzRequire(seen->ended == (agreed ? 0 : 1), "an unusable challenge ends the exchange");
    }
    // A queued registration must find the exchange cancelled and send nothing.
    o.cancel();
    QCoreApplication::sendPostedEvents(&o, 0);
    fuzzRequire(!o.httpClient().isRunning(), "nothing is sent after a cancel");
    return 0;
}
