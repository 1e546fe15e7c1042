#include "HttpClient.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Localization.h"
#include "Log.h"
#include "Text.h"
#include "Url.h"
#include "sslSocket.h"
#include "tcpSocket.h"

namespace tavex {

namespace {

constexpr const char* kCategory = "tavex.support.http";
constexpr const char* kCrLf = "\r\n";

// The URL text with what may not stand in a URL (spaces, non-ASCII) percent-escaped as UTF-8 and
// the reserved characters left alone; only http and https with a host are handled.
std::optional<Url> makeUrl(const std::string& text) {
    std::optional<Url> url = parseUrlTolerantly(text);
    if (!url || url->host.empty()) return std::nullopt;
    if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
    return url;
}

// The request line and the fields every request carries; the caller adds its own and the end.
std::string requestHead(const char* method, const Url& url) {
    return std::string(method) + ' ' + url.target + " HTTP/1.1\r\nHost: " + url.hostField() +
           "\r\nConnection: close\r\n";
}

}  // namespace

// Shared by the client (on its loop thread) and the worker. The worker reports only while the
// exchange is open, under the lock, so that nothing is posted once the client let it go; the
// posted task finds the client through `owner`, which only the loop thread touches.
struct HttpClient::Exchange : std::enable_shared_from_this<HttpClient::Exchange> {
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    bool open = true;  // guarded by lock
    Post post;
    HttpClient* owner = nullptr;

    void close() {
        const std::lock_guard<std::mutex> g(lock);
        open = false;
        cancelled = true;
        owner = nullptr;
    }
    void report(bool ok, std::string body, std::string why) {
        const std::lock_guard<std::mutex> g(lock);
        if (!open) return;
        post([self = shared_from_this(), ok, body = std::move(body), why = std::move(why)] {
            // Only the client's running exchange has an owner: one it dropped is not looked at.
            if (HttpClient* client = self->owner) client->complete(ok, body, why);
        });
    }
};

namespace {

// The whole exchange on the worker thread: connect, send, read the reply within the deadline.
void runExchange(const std::shared_ptr<HttpClient::Exchange>& exchange, const Url& url,
                 const std::string& request, unsigned limitMs) {
    const Deadline deadline = Deadline::in(limitMs);
    std::unique_ptr<tcpSocket> socket;
    if (url.https()) {
        auto tls = std::make_unique<sslSocket>();
        // The system's authorities and the host's name: an https service must prove itself.
        tls->requirePeer(url.host);
        socket = std::move(tls);
    } else {
        socket = std::make_unique<tcpSocket>();
    }
    socket->setDeadline(deadline);
    auto failed = [&](std::string why) {
        socket->close();
        exchange->report(false, std::string(), std::move(why));
    };
    if (socket->connect(url.host, url.effectivePort()) != 1) return failed(socket->lastError());
    if (exchange->cancelled) return;
    const int sent = socket->send(request.data(), unsigned(request.size()), deadline.leftMs());
    if (sent != int(request.size()))
        return failed(socket->lastError().empty() ? "the request could not be sent whole"
                                                  : socket->lastError());
    HttpResponseReader reader(HttpClient::kMaxResponseBytes);
    std::string chunk(size_t(HttpClient::kReadChunkBytes), '\0');
    for (;;) {
        const int n = socket->receive(chunk.data(), unsigned(chunk.size()), false,
                                      deadline.cap(HttpClient::kCancelSliceMs));
        if (exchange->cancelled) return;  // the socket closes with it, at once
        HttpResponseReader::State state = reader.state();
        if (n > 0) {
            state = reader.feed(chunk.data(), size_t(n));
        } else if (n == 0) {
            if (deadline.passed()) return failed("the request took longer than its limit");
            continue;
        } else {
            // The peer closing after its reply is how a body without a length ends.
            state = reader.finishAtClose();
        }
        if (state == HttpResponseReader::State::Done) {
            // Closed before the delegate hears of it: nothing more of this peer is waited for.
            socket->close();
            exchange->report(true, reader.body(), std::string());
            return;
        }
        if (state == HttpResponseReader::State::Failed) return failed(reader.problem());
    }
}

}  // namespace

HttpClient::HttpClient(Post post, Clock clock) : post_(std::move(post)), clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] {
            return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
        };
    cancel();
}

HttpClient::~HttpClient() {
    cancel();
    delegate_ = nullptr;
}

std::string HttpClient::boundaryFor(int64_t seconds) {
    const auto low = static_cast<uint32_t>(static_cast<uint64_t>(seconds) & 0xffffffffu);
    char hex[9] = {};
    std::snprintf(hex, sizeof hex, "%X", low);
    return std::string("--iosTvPalmHttpClient_") + hex;
}

void HttpClient::resetBoundary() {
    boundary_ = boundaryFor(clock_());
}

void HttpClient::cancel() {
    if (running_) {
        running_->close();
        running_.reset();
    }
    resetBoundary();
}

bool HttpClient::sendSinglePost(const std::string& urlText, const std::string& body) {
    const std::optional<Url> url = makeUrl(urlText);
    if (!url) {
        logWarning(kCategory, "not a URL the client can send to: " + printableAscii(urlText));
        return false;
    }
    if (running_) cancel();
    const std::string bytes = body + "--" + boundary_ + "--" + kCrLf;
    std::string request = requestHead("POST", *url);
    request += "Content-Type: multipart/form-data; boundary=" + boundary_ + kCrLf;
    request += "Accept-Charset: UTF-8\r\n";
    request += "Content-Length: " + std::to_string(bytes.size()) + kCrLf;
    request += kCrLf;
    request += bytes;
    return start(*url, std::move(request), kPostTimeoutMs);
}

bool HttpClient::sendSingleGet(const std::string& urlText, const std::optional<Params>& params) {
    std::string text = urlText;
    if (params && !params->empty()) {
        std::string query;
        for (const auto& [key, value] : *params) {
            std::string v = value;
            for (char& c : v)
                if (c == ' ') c = '+';
            query += (query.empty() ? "" : "&") + key + '=' + v;
        }
        text += '?' + query;
    }
    const std::optional<Url> url = makeUrl(text);
    if (!url) return false;
    logInfo(kCategory, "Get method:\r" + url->scheme + "://" + url->hostField() + url->target);
    if (running_) cancel();
    return start(*url, requestHead("GET", *url) + kCrLf, kGetTimeoutMs);
}

std::string HttpClient::buildPostParam(const std::string& name, const std::string& content) const {
    return "--" + boundary_ + kCrLf + "Content-Disposition: form-data; name=\"" + name + "\"" +
           kCrLf + kCrLf + content + kCrLf;
}

std::string HttpClient::buildFilePostParam(const std::string& name, const std::string& contentType,
                                           const std::string& data,
                                           const std::string& fileName) const {
    std::string head = "--" + boundary_ + kCrLf;
    head += "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName + "\"" +
            kCrLf;
    head += std::string("Content-Transfer-Encoding: binary") + kCrLf;
    head += "Content-Type: " + contentType + kCrLf + kCrLf;
    return head + data + kCrLf;
}

bool HttpClient::start(const Url& url, std::string request, int limitMs) {
    if (!post_) {
        logWarning(kCategory, "no loop to deliver the reply on: nothing is sent");
        return false;
    }
    auto exchange = std::make_shared<Exchange>();
    exchange->post = post_;
    exchange->owner = this;
    const unsigned limit = unsigned(limitMs_ > 0 ? limitMs_ : limitMs);
    try {
        std::thread([exchange, url, request = std::move(request), limit] {
            runExchange(exchange, url, request, limit);
        }).detach();
    } catch (const std::system_error& e) {
        logWarning(kCategory, std::string("cannot start the request's thread: ") + e.what());
        return false;
    }
    running_ = std::move(exchange);
    return true;
}

void HttpClient::complete(bool ok, const std::string& body, const std::string& why) {
    if (!running_) return;
    if (ok)
        finish(body);
    else
        fail(why);
}

void HttpClient::finish(const std::string& body) {
    const std::string copy = body;  // the exchange that holds it goes now
    running_->close();
    running_.reset();
    // The delegate may start nothing on this client from here: the cancel below would drop it.
    if (delegate_ && delegate_->requestFinish) delegate_->requestFinish(copy);
    cancel();
}

void HttpClient::fail(const std::string& why) {
    logInfo(kCategory, "request failed: " + why);
    cancel();
    if (delegate_ && delegate_->requestFail) delegate_->requestFail(L("CONNECTION_ERROR"));
}

}  // namespace tavex
