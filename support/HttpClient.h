// A small asynchronous HTTP/1.1 client for the application's own service traffic (the push
// service), over the engine's TCP and TLS transports (an https service is verified against the
// system's authorities and must name the host asked for): one request at a time, run on a worker
// thread, the whole body gathered and handed to a delegate on the owner's loop (through the post
// function it is made with). The peer is treated as hostile: the reply's header and body have
// size limits checked as the bytes come (HttpResponseReader), at most kReadChunkBytes are read
// at a time, and the exchange has one deadline from the name look-up to the reply's last byte,
// whatever the peer is doing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HttpResponseReader.h"

namespace tavex {

struct Url;

// What the client tells its delegate; either operation may be left empty.
struct HttpClientDelegate {
    // The whole response body, whatever the HTTP status.
    std::function<void(const std::string& body)> requestFinish;
    // The localised "CONNECTION_ERROR" text: the request got no response.
    std::function<void(const std::string& message)> requestFail;
};

// One part of a multipart form.
struct HttpClientPostBody {
    bool isFile = false;
    std::string paramName;
    std::string content;
    std::string contentType;
    std::string fileName;
    std::string data;
};

class HttpClient {
  public:
    // Seconds since 1970-01-01 UTC; the boundary is made from it.
    using Clock = std::function<int64_t()>;
    // Runs a task on the owner's loop thread, after what is queued there; called from the
    // worker thread.
    using Post = std::function<void(std::function<void()> task)>;
    using Params = std::vector<std::pair<std::string, std::string>>;

    // `clock` empty: the system clock. Without `post` nothing is sent.
    explicit HttpClient(Post post, Clock clock = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Not owned; may be null.
    void setDelegate(HttpClientDelegate* delegate) { delegate_ = delegate; }

    // A POST of `body` followed by the closing delimiter, labelled as multipart form data. False
    // when `url` does not make an http or https URL (or the worker cannot be started).
    bool sendSinglePost(const std::string& url, const std::string& body);
    // A GET of `url` with `params` (in order, spaces as '+') as its query. False as above.
    bool sendSingleGet(const std::string& url, const std::optional<Params>& params);
    // Drops the running request and its partial body (its connection is closed by the worker
    // within kCancelSliceMs, or when a connect under way ends); makes a new boundary.
    void cancel();
    void resetBoundary();

    std::string buildPostParam(const std::string& name, const std::string& content) const;
    std::string buildFilePostParam(const std::string& name, const std::string& contentType,
                                   const std::string& data, const std::string& fileName) const;

    const std::string& boundary() const { return boundary_; }
    bool isRunning() const { return running_ != nullptr; }

    // A shorter limit than the defaults below for every later request (0: the defaults).
    void setTimeLimitMs(int ms) { limitMs_ = ms; }

    // "--iosTvPalmHttpClient_" and the low 32 bits of `seconds` in upper-case hexadecimal.
    static std::string boundaryFor(int64_t seconds);

    // Longest a request may take from start to its last byte (the name look-up, the connect,
    // the TLS handshake, the request and the whole reply); past it the connection is closed and
    // the request fails, however the peer paces its bytes.
    static constexpr int kGetTimeoutMs = 15000;
    static constexpr int kPostTimeoutMs = 15000;
    // A reply body larger than this is not one of the services' and fails the request; so does
    // a header longer than HttpResponseReader::kMaxHeaderBytes.
    static constexpr int64_t kMaxResponseBytes = 1024 * 1024;
    // The most bytes read from the socket at a time.
    static constexpr int64_t kReadChunkBytes = 64 * 1024;
    // The longest single wait of the worker while it receives: how soon it sees a cancel.
    static constexpr unsigned kCancelSliceMs = 100;

    struct Exchange;  // what the worker shares with the client

  private:
    bool start(const Url& url, std::string request, int limitMs);
    void complete(bool ok, const std::string& body, const std::string& why);
    void finish(const std::string& body);
    void fail(const std::string& why);

    Post post_;
    std::shared_ptr<Exchange> running_;
    std::string boundary_;
    HttpClientDelegate* delegate_ = nullptr;
    Clock clock_;
    int limitMs_ = 0;
};

}  // namespace tavex
