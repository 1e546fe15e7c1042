/*
 * Drives the push service's exchange as a small state machine over one HttpClient. getChanllenge
 * sends the first request and sets the stage. The client's finish callback is routed by stage:
 * first to handleGetChallenge, which queues registTokenId on the owner's loop, then to
 * handleRegistTokenId, which hands the offer to the delegate. Every unusable outcome ends in
 * endWithoutOffer. A generation counter and a shared slot that points back at the operator keep
 * the queued step from running for a newer exchange or a destroyed operator.
 */
#include "UpdateRequestOperator.h"

#include <json/writer.h>

#include "Log.h"
#include "MITJSON.h"
#include "Utilities.h"

namespace tavex {

namespace {

constexpr const char* kCategory = "tavex.support.push";

// The member's text, or no value when it is absent or not a JSON string.
std::optional<std::string> textOf(const Json::Value& o, const char* key) {
    if (!o.isObject()) return std::nullopt;
    const Json::Value* v = o.find(key, key + std::char_traits<char>::length(key));
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

// One line, the members in the order of their names, UTF-8 as it is.
std::string compact(const Json::Value& o) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, o);
}

}  // namespace

UpdateRequestOperator::UpdateRequestOperator(Config config, HttpClient::Post post,
                                             HttpClient::Clock clock)
    : config_(std::move(config)),
      post_(post),
      _httpClient(std::make_unique<HttpClient>(std::move(post), std::move(clock))) {
    clientDelegate_.requestFinish = [this](const std::string& body) { requestFinish(body); };
    clientDelegate_.requestFail = [this](const std::string& message) { requestFail(message); };
    _httpClient->setDelegate(&clientDelegate_);
}

// Clearing the shared slot first means a registration still queued on the loop finds a null
// operator and does nothing.
UpdateRequestOperator::~UpdateRequestOperator() {
    *self_ = nullptr;
    _httpClient->setDelegate(nullptr);
    _delegate = nullptr;
}

// Example: a 36-character UUID loses its four dashes and keeps 32 characters; no identifier gives
// 32 zeros; a longer one is cut to its first 32.
std::string UpdateRequestOperator::bit32TokenId(const std::optional<std::string>& deviceId) {
    std::string token;
    for (char c : deviceId.value_or(std::string()))
        if (c != '-') token += c;
    if (token.size() != 32) token = (token + std::string(40, '0')).substr(0, 32);
    return token;
}

std::string UpdateRequestOperator::checkCode(const std::string& token,
                                             const std::string& chanllenge,
                                             const std::string& secret) {
    return Utilities::MD5StringOfString(token + chanllenge + Utilities::MD5StringOfString(secret));
}

std::string UpdateRequestOperator::registrationBody(const std::string& chanllenge) const {
    const std::string token = bit32TokenId();
    Json::Value body(Json::objectValue);
    // The account id is sent only as its MD5 text.
    body["appid"] = Utilities::MD5StringOfString(config_.accountId);
    body["checkcode"] = checkCode(token, chanllenge, config_.secret);
    body["model"] = config_.model;
    body["system"] = config_.system;
    body["appver"] = config_.appver;
    Json::Value o(Json::objectValue);
    o["cmd"] = "register";
    o["tokenid"] = token;
    o["body"] = body;
    return compact(o);
}

void UpdateRequestOperator::cancel() {
    // Any registration queued for the previous exchange now carries a stale generation.
    ++generation_;
    _status = Idle;
    _httpClient->cancel();
}

void UpdateRequestOperator::getChanllenge() {
    // Drops a running request and bumps the generation before the new stage is set.
    cancel();
    _status = WaitingForChallenge;
    Json::Value o(Json::objectValue);
    o["cmd"] = "getclientchanllenge";
    // A request that cannot be started ends the exchange at once, before this call returns.
    if (!_httpClient->sendSinglePost(config_.serviceUrl, compact(o))) endWithoutOffer();
}

void UpdateRequestOperator::registTokenId(const std::string& chanllenge) {
    cancel();
    _status = WaitingForRegistration;
    if (!_httpClient->sendSinglePost(config_.serviceUrl, registrationBody(chanllenge)))
        endWithoutOffer();
}

void UpdateRequestOperator::requestFinish(const std::string& body) {
    // A reply that is not JSON still reaches the handler as no value, which the handler treats as
    // unusable.
    const std::optional<Json::Value> reply = MITJSON::objectWithJSONData(body);
    switch (_status) {
        case WaitingForChallenge:
            handleGetChallenge(reply);
            break;
        case WaitingForRegistration:
            handleRegistTokenId(reply);
            break;
        // A late reply after cancel is ignored.
        case Idle:
            break;
    }
}

void UpdateRequestOperator::requestFail(const std::string& message) {
    logInfo(kCategory, "error " + message);
    endWithoutOffer();
}

void UpdateRequestOperator::endWithoutOffer() {
    if (_delegate && _delegate->ended) _delegate->ended();
}

void UpdateRequestOperator::handleGetChallenge(const std::optional<Json::Value>& reply) {
    const Json::Value o = reply ? *reply : Json::Value();
    const std::optional<std::string> chanllenge = textOf(o, "chanllenge");
    // Comparing the optional with "0" is false when ret is absent.
    if (textOf(o, "ret") != "0" || !chanllenge) {
        endWithoutOffer();
        return;
    }
    // Not from inside the client's finish event: the client cancels itself right after it.
    if (!post_) return endWithoutOffer();
    // Captures the shared slot rather than this, so the task can tell the operator is gone; the
    // generation and stage checks also drop it after a cancel or a restart.
    post_([self = self_, generation = generation_, c = *chanllenge] {
        UpdateRequestOperator* op = *self;
        if (op && generation == op->generation_ && op->_status == WaitingForChallenge)
            op->registTokenId(c);
    });
}

void UpdateRequestOperator::handleRegistTokenId(const std::optional<Json::Value>& reply) {
    const Json::Value o = reply ? *reply : Json::Value();
    const Json::Value* body = o.isObject() ? o.find("body", "body" + 4) : nullptr;
    if (textOf(o, "ret") != "0" || !body || !body->isObject()) {
        endWithoutOffer();
        return;
    }
    // Only the text "1" makes the upgrade compulsory; absence or any other value means optional.
    const bool force = textOf(*body, "isforceupgrade") == "1";
    // The stage stays WaitingForRegistration here until the next cancel. With no hasNewVersion
    // handler, ended is reported instead, so the owner still learns that the exchange is over.
    if (_delegate && _delegate->hasNewVersion)
        _delegate->hasNewVersion(textOf(*body, "applastver"), textOf(*body, "apppkgurl"),
                                 textOf(*body, "appverdesc"), force);
    else
        endWithoutOffer();
}

}  // namespace tavex
