/*
 * Reads one HTTP response as a state machine driven by feed. part_ says which piece the next bytes
 * belong to: header lines, a fixed-length body, chunk sizes, chunk data and the line after it, a
 * trailer, or a body that runs to the close. Each piece consumes what it can and reports how far
 * it got, and feed loops until the input is used up or the state leaves Reading. Lines go through
 * takeLine, which bounds a line before keeping it. Body bytes go through appendBody, which caps
 * the whole body at maxBody_.
 */
#include "HttpResponseReader.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "Text.h"

namespace tavex {

namespace {

std::string_view trimmed(std::string_view text) {
    // Space plus tab through carriage return (tab, line feed, vertical tab, form feed, carriage
    // return).
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

// Always yields at least one part: "a," gives "a" and an empty part, and text without `at` gives
// itself, so front() and back() always exist.
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t end = text.find(at);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

// A number of at most 18 decimal digits (checked by the caller).
size_t decimal(std::string_view digits) {
    size_t value = 0;
    // With at most 18 digits the value stays under 10^18, within a 64-bit size_t.
    for (char c : digits) value = value * 10 + size_t(c - '0');
    return value;
}

// A number of at most 16 hexadecimal digits; false when a character is not one.
bool hexadecimal(std::string_view digits, unsigned long long& value) {
    value = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return false;
        // Sixteen hexadecimal digits fill exactly 64 bits, so with the caller's limit of 16 the
        // value cannot wrap.
        value = value * 16 + unsigned(d);
    }
    return true;
}

}  // namespace

HttpResponseReader::HttpResponseReader(size_t maxBodyBytes) : maxBody_(maxBodyBytes) {}

void HttpResponseReader::reset() {
    state_ = State::Reading;
    part_ = Part::Header;
    line_.clear();
    header_.clear();
    headerTaken_ = 0;
    status_ = 0;
    left_ = 0;
    body_.clear();
    problem_.clear();
}

// Returns the new state so that feed can end with return fail(...). The buffers are emptied, but
// status_ and headerTaken_ keep their values.
HttpResponseReader::State HttpResponseReader::fail(std::string why) {
    state_ = State::Failed;
    problem_ = std::move(why);
    line_.clear();
    header_.clear();
    body_.clear();
    return state_;
}

// Takes bytes up to and including the first '\n' into line_, leaving out the '\n' and a '\r' just
// before it. The count returned includes the newline. Example: with line_ empty, "ab\r\ncd" uses 4
// bytes and leaves line_ as "ab".
size_t HttpResponseReader::takeLine(const char* data, size_t size, size_t limit, bool& complete) {
    complete = false;
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
    const size_t segment = newline ? size_t(newline - data) + 1 : size;
    // Counted before anything is kept: a line that never ends costs no more than the limit.
    if (line_.size() + segment > limit) {
        fail("a line of the reply is longer than " + std::to_string(limit) + " bytes");
        // The segment counts as used so the caller's position still moves, and the Failed state
        // ends feed's loop.
        return segment;
    }
    line_.append(data, newline ? segment - 1 : segment);
    if (newline) {
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        complete = true;
    }
    return segment;
}

bool HttpResponseReader::appendBody(const char* data, size_t size) {
    // Written as a subtraction so a huge size cannot wrap a sum. body_ never grows past maxBody_,
    // so the difference does not underflow.
    if (size > maxBody_ - body_.size()) {
        fail("the reply's body is larger than " + std::to_string(maxBody_) + " bytes");
        return false;
    }
    body_.append(data, size);
    return true;
}

// The status line and the fields of one header, without its empty line; false (and failed)
// when they make no response this reader can take.
bool HttpResponseReader::parseHeader(const std::string& header) {
    std::vector<std::string_view> lines = split(header, '\n');
    const std::string_view statusLine = lines.front();
    // "HTTP/1.x DDD reason"
    if (statusLine.substr(0, 7) != "HTTP/1." || statusLine.size() < 12 || statusLine[8] != ' ' ||
        !allDigits(statusLine.substr(9, 3)) || (statusLine.size() > 12 && statusLine[12] != ' ')) {
        fail("the reply does not begin with an HTTP/1 status line");
        return false;
    }
    // Positions 9 to 11 hold the code: "HTTP/1.1 404 Not Found" gives "404". Position 12 must be
    // the space before the reason, or the line must end there.
    const int status = int(decimal(statusLine.substr(9, 3)));
    if (status < 100) {
        fail("the reply's status " + std::to_string(status) + " is not one");
        return false;
    }
    // An interim answer (100 Continue and the like): the real one follows.
    if (status < 200 && status != 101) return true;

    // Only a final answer reaches this point. An interim one returned above with part_ still
    // Header and status_ 0, so the next header is read within the same kMaxHeaderBytes budget.
    bool declared = false;
    size_t length = 0;
    bool chunked = false, otherCoding = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) continue;  // not a field: not needed
        const std::string name = asciiLower(trimmed(line.substr(0, colon)));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (name == "content-length") {
            if (!allDigits(value) || value.size() > 18) {
                fail("the reply's Content-Length is not a number");
                return false;
            }
            const size_t n = decimal(value);
            if (declared && n != length) {
                fail("the reply declares two different lengths");
                return false;
            }
            declared = true;
            length = n;
        } else if (name == "transfer-encoding") {
            // Only the last listed coding counts. "gzip, chunked" is chunked, while "chunked,
            // gzip" is another coding, which sends the body to run to the close.
            const std::string last = asciiLower(trimmed(split(value, ',').back()));
            (last == "chunked" ? chunked : otherCoding) = true;
        }
    }
    status_ = status;
    // The choice goes in this order: these statuses have no body; chunked wins over
    // Content-Length; any other coding or a missing length reads to the close; otherwise the
    // declared length is used, refused up front when it is above maxBody_.
    if (status == 101 || status == 204 || status == 304) {
        state_ = State::Done;
    } else if (chunked && !otherCoding) {
        part_ = Part::ChunkSize;
    } else if (otherCoding || !declared) {
        part_ = Part::BodyToClose;
    } else if (length > maxBody_) {
        fail("the reply declares " + std::to_string(length) + " body bytes, more than the " +
             std::to_string(maxBody_) + " taken");
        return false;
    } else {
        left_ = length;
        part_ = Part::FixedBody;
        if (left_ == 0) state_ = State::Done;
    }
    return true;
}

// headerTaken_ already counts the bytes held in line_, so they are added back to the limit.
// Example: with 16000 bytes taken and 100 of them in line_, the limit is 484, which lets a segment
// add at most 384 bytes.
size_t HttpResponseReader::takeHeader(const char* data, size_t size) {
    // Line by line; the header (or trailer) as a whole stays within kMaxHeaderBytes.
    bool complete = false;
    const size_t used =
        takeLine(data, size, kMaxHeaderBytes - headerTaken_ + line_.size(), complete);
    if (state_ != State::Reading) return used;
    headerTaken_ += used;
    if (!complete) return used;
    const std::string line = std::exchange(line_, std::string());
    if (!line.empty()) {
        // A trailer's fields are not needed.
        if (part_ == Part::Header) header_ += line + '\n';
        return used;
    }
    if (part_ == Part::Trailer) {
        state_ = State::Done;
        return used;
    }
    if (header_.empty()) return used;  // empty lines before the status line: tolerated
    std::string header = std::exchange(header_, std::string());
    // Drops the final '\n', so split yields no empty line after the last field.
    header.pop_back();
    parseHeader(header);
    return used;
}

HttpResponseReader::State HttpResponseReader::feed(const char* data, size_t size) {
    size_t at = 0;
    while (state_ == State::Reading && at < size) {
        const char* p = data + at;
        const size_t n = size - at;
        switch (part_) {
            case Part::Header:
            case Part::Trailer:
                at += takeHeader(p, n);
                break;
            case Part::FixedBody:
            case Part::ChunkData: {
                // Takes no more than the bytes still due, so the next chunk's size line is never
                // read as data.
                const size_t take = std::min(n, left_);
                if (!appendBody(p, take)) return state_;
                left_ -= take;
                at += take;
                if (left_ == 0) {
                    if (part_ == Part::FixedBody)
                        state_ = State::Done;
                    else
                        part_ = Part::ChunkDataEnd;
                }
                break;
            }
            // Every byte counts as body until finishAtClose, still capped by appendBody.
            case Part::BodyToClose:
                if (!appendBody(p, n)) return state_;
                at += n;
                break;
            case Part::ChunkSize:
            case Part::ChunkDataEnd: {
                bool complete = false;
                at += takeLine(p, n, kMaxChunkLineBytes, complete);
                if (state_ != State::Reading || !complete) break;
                const std::string line = std::exchange(line_, std::string());
                // A chunk's data is followed by an empty line; any other text means the data ran
                // longer than its size said.
                if (part_ == Part::ChunkDataEnd) {
                    if (!line.empty()) return fail("a chunk runs past its size");
                    part_ = Part::ChunkSize;
                    break;
                }
                // Extensions after ';' are ignored: "1a;name=x" gives 26 bytes.
                const std::string_view digits =
                    trimmed(std::string_view(line).substr(0, line.find(';')));
                unsigned long long chunk = 0;
                if (digits.empty() || digits.size() > 16 || !hexadecimal(digits, chunk))
                    return fail("a chunk size is not a hexadecimal number");
                // Checked against the room the body has left, so an oversized chunk fails before
                // its bytes arrive.
                if (chunk > maxBody_ - body_.size())
                    return fail("the reply's body is larger than " + std::to_string(maxBody_) +
                                " bytes");
                left_ = size_t(chunk);
                // A zero-size chunk ends the data. The trailer is then read as header lines until
                // an empty line.
                part_ = left_ == 0 ? Part::Trailer : Part::ChunkData;
                break;
            }
        }
    }
    return state_;
}

// Only a body that runs to the close ends normally here; a cut-off header, fixed body or chunked
// body fails.
HttpResponseReader::State HttpResponseReader::finishAtClose() {
    if (state_ != State::Reading) return state_;
    if (part_ == Part::BodyToClose) {
        state_ = State::Done;
        return state_;
    }
    return fail("the connection closed before the reply was complete");
}

}  // namespace tavex
