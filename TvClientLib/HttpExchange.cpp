// The engine's fixed HTTP dialect: the two request templates, sending, reading one answer, and
// the marker search every page is taken apart with.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "TavexAuth.h"

namespace {

constexpr char kGetTemplate[] =
    "GET %s HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\nHost: %s\r\n"
    "User-Agent: Tavex-HttpClient\r\n\r\n";
constexpr char kPostTemplate[] =
    "POST %s HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\nDate: %s\r\nTime: %s\r\n"
    "Uip: %s\r\nContent-Length: %d\r\nHost: %s\r\nUser-Agent: Tavex-HttpClient\r\n\r\n%s";

// Case-insensitive (C locale) search of needle in the zero-terminated text.
const char* findNoCase(const char* text, const char* needle) {
    size_t n = std::strlen(needle);
    if (n == 0) return text;
    for (const char* p = text; *p; ++p) {
        size_t i = 0;
        while (i < n && p[i] &&
               std::toupper(static_cast<unsigned char>(p[i])) ==
                   std::toupper(static_cast<unsigned char>(needle[i]))) {
            ++i;
        }
        if (i == n) return p;
        if (!p[i]) return nullptr;  // the rest of the text is shorter than the needle
    }
    return nullptr;
}

// A non-negative decimal prefix, clamped so that an absurd value cannot overflow.
long parseDecimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = i < text.size() && text[i] == '-';
    if (negative || (i < text.size() && text[i] == '+')) ++i;
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1000000000L) value = 1000000000L;
    }
    return negative ? -value : value;
}

}  // namespace

std::string hostPart(const std::string& gateway) {
    auto colon = gateway.find(':');
    return colon == std::string::npos ? gateway : gateway.substr(0, colon);
}

unsigned portPart(const std::string& gateway) {
    auto colon = gateway.find(':');
    if (colon == std::string::npos) return 80;
    long port = parseDecimal(gateway.substr(colon + 1));
    return port == 0 ? 80u : static_cast<unsigned>(port);
}

std::string TavexAuth::findStringBetween(const char* text, const char* begin, const char* end,
                                         char* buffer, int size) {
    char own[kWorkSize];
    if (!buffer || size < 1) {
        buffer = own;
        size = kWorkSize;
    }
    std::memset(buffer, 0, static_cast<size_t>(size));
    if (!text || !begin || !end || !*text) return std::string();
    const char* at = findNoCase(text, begin);
    if (!at) return std::string();
    const char* value = at + std::strlen(begin);
    if (!*end || !*value) return std::string();
    const char* stop = findNoCase(value, end);
    if (!stop) return std::string();
    size_t len = static_cast<size_t>(stop - value);
    if (len > static_cast<size_t>(size - 1)) len = static_cast<size_t>(size - 1);
    std::memcpy(buffer, value, len);
    return std::string(buffer, len);
}

bool TavexAuth::formatGet(const std::string& path, const std::string& hostText) {
    std::memset(ioBuffer, 0, sizeof ioBuffer);
    int n = std::snprintf(ioBuffer, sizeof ioBuffer, kGetTemplate, path.c_str(), hostText.c_str());
    return n > 0 && static_cast<size_t>(n) < sizeof ioBuffer;
}

bool TavexAuth::formatPost(const std::string& path, const std::string& date,
                           const std::string& time, const std::string& uip,
                           const std::string& hostText, const std::string& body) {
    std::memset(ioBuffer, 0, sizeof ioBuffer);
    int n = std::snprintf(ioBuffer, sizeof ioBuffer, kPostTemplate, path.c_str(), date.c_str(),
                          time.c_str(), uip.c_str(), static_cast<int>(body.size()),
                          hostText.c_str(), body.c_str());
    return n > 0 && static_cast<size_t>(n) < sizeof ioBuffer;
}

bool TavexAuth::sendRequest(tcpSocket& transport) {
    exchangeFailure.clear();
    size_t len = strnlen(ioBuffer, sizeof ioBuffer);
    if (len == 0 || len >= sizeof ioBuffer) {
        exchangeFailure = "no request to send";
        return false;
    }
    int sent = transport.send(ioBuffer, static_cast<unsigned>(len), kSendLimitMs);
    if (sent == static_cast<int>(len)) return true;
    exchangeFailure = transport.lastError();
    if (exchangeFailure.empty()) {
        exchangeFailure =
            std::to_string(sent < 0 ? 0 : sent) + " of " + std::to_string(len) + " bytes sent";
    }
    return false;
}

int TavexAuth::readResponse(tcpSocket& transport, int& status, int& contentLength,
                            std::string& server, std::string& location, char* buffer) {
    status = 0;
    contentLength = 0;
    server.clear();
    exchangeFailure.clear();
    // One byte always stays zero so the buffer can be searched as text.
    constexpr size_t room = kIoBufferSize - 1;
    // One end for the whole answer, and no later than the operation's: every read waits only
    // for what is left of it, so a peer that sends a byte now and then is cut off there.
    const tavex::Deadline responseEnd = tavex::Deadline::in(cfg.responseLimitMs);
    const tavex::Deadline until = responseEnd.earlier(transport.deadline());
    auto limitText = [&] {
        return transport.deadline().passed() && !responseEnd.passed()
                   ? std::string("before the operation ran out of time")
                   : "within " + std::to_string(cfg.responseLimitMs) + " ms";
    };
    auto readLimit = [&] { return until.cap(kReadLimitMs); };
    auto fail = [&](std::string why) {
        exchangeFailure = std::move(why);
        return -1;
    };

    size_t total = 0;
    const char* headerEnd = nullptr;
    for (;;) {
        // Only the new bytes (and the three before them) can complete the empty line.
        size_t from = total > 3 ? total - 3 : 0;
        int n = transport.receive(buffer + total, static_cast<unsigned>(room - total), false,
                                  readLimit());
        if (n == -1) {
            return fail(total == 0 ? transport.lastError()
                                   : transport.lastError() + " within the header");
        }
        if (n > 0) total += static_cast<size_t>(n);
        headerEnd = static_cast<const char*>(memmem(buffer + from, total - from, "\r\n\r\n", 4));
        if (headerEnd) break;
        // A header that never ends.
        if (total >= room)
            return fail("no end of the header in " + std::to_string(room) + " bytes");
        if (until.passed()) {
            return fail(total == 0 ? "no answer " + limitText()
                                   : "no end of the header " + limitText());
        }
    }
    size_t headerLen = static_cast<size_t>(headerEnd - buffer) + 4;
    // Header values come from the header alone, never from body text.
    std::string header(buffer, headerLen);

    char work[kWorkSize];
    char digits[4] = {};
    if (total >= 12) std::memcpy(digits, buffer + 9, 3);
    status = static_cast<int>(parseDecimal(digits));
    long declared = parseDecimal(
        findStringBetween(header.c_str(), "CONTENT-LENGTH: ", "\r\n", work, kWorkSize));
    server = findStringBetween(header.c_str(), "SERVER: ", "\r\n", work, kWorkSize);
    if (status == 302) {
        location = findStringBetween(header.c_str(), "LOCATION: HTTP://", "\r\n", work, kWorkSize);
        auto slash = location.find('/');
        if (slash != std::string::npos && slash >= 1) location.erase(slash);
    }
    if (declared < 1) return 1;
    if (static_cast<size_t>(declared) > room) {  // could never fit the buffer
        return fail("declared length " + std::to_string(declared) + " is over the " +
                    std::to_string(room) + " bytes a page may have");
    }
    contentLength = static_cast<int>(declared);

    // Bytes that came with the header move to the front, also any past the declared length:
    // gateways that count their page short still have all of it searched.
    size_t have = total - headerLen;
    std::memmove(buffer, buffer + headerLen, have);
    std::memset(buffer + have, 0, kIoBufferSize - have);
    if (have >= static_cast<size_t>(contentLength)) return 1;

    auto bodyShort = [&] {
        return std::to_string(have) + " of " + std::to_string(contentLength) + " body bytes";
    };
    while (have < static_cast<size_t>(contentLength)) {
        if (until.passed()) return fail(bodyShort() + " " + limitText());
        int n = transport.receive(buffer + have, static_cast<unsigned>(contentLength - have), true,
                                  readLimit());
        if (n == -1) return fail(transport.lastError() + " after " + bodyShort());
        if (n > 0) have += static_cast<size_t>(n);
    }
    return 1;
}
