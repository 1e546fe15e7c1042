/*
 * Parses one raw HTTP request and compares it with an expected header block. parse splits the text
 * at the blank line into headerText and body, reads the request line into method, target, path,
 * query and version, and collects trimmed header name/value pairs, keeping only the first fault it
 * finds in `problem`. header() looks up values by name, contentLength reads a declared length from
 * a partial header, and firstDifference reports the first line where headerText departs from an
 * expected text.
 */
#include "SimHttpMessage.h"

#include "SimText.h"

namespace tavexsim {

// Returns the offset just past the blank line, which is where the body starts, or npos when the
// header has not been fully received.
size_t SimHttpMessage::headerEnd(std::string_view raw) {
    size_t p = raw.find("\r\n\r\n");
    return p == std::string_view::npos ? p : p + 4;
}

// Skips the request line and examines only the first Content-Length line it finds. A nullopt
// result with `bad` false means there is no such header; with `bad` true it means the value could
// not be parsed.
std::optional<size_t> SimHttpMessage::contentLength(std::string_view header, bool& bad) {
    bad = false;
    size_t lineStart = header.find("\r\n");
    while (lineStart != std::string_view::npos && lineStart + 2 < header.size()) {
        lineStart += 2;
        size_t lineEnd = header.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = header.size();
        std::string_view line = header.substr(lineStart, lineEnd - lineStart);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            text::iequals(line.substr(0, colon), "Content-Length")) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            auto n = text::parseUnsigned(v, 12);
            if (!n) {
                bad = true;
                return std::nullopt;
            }
            return static_cast<size_t>(*n);
        }
        lineStart = lineEnd;
    }
    return std::nullopt;
}

SimHttpMessage SimHttpMessage::parse(const std::string& raw) {
    SimHttpMessage m;
    size_t end = headerEnd(raw);
    if (end == std::string::npos) {
        m.problem = "header incomplete";
        // An incomplete header leaves the request fields empty and the body empty, and keeps all
        // received text as headerText.
        m.headerText = raw;
        return m;
    }
    m.headerText = raw.substr(0, end);
    m.body = raw.substr(end);

    size_t lineEnd = raw.find("\r\n");
    std::string line = raw.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    // The request line must hold exactly two spaces; a target with a space in it therefore fails
    // this test.
    if (sp1 == std::string::npos || sp2 == std::string::npos ||
        line.find(' ', sp2 + 1) != std::string::npos) {
        m.problem = "request line is not METHOD TARGET VERSION";
    } else {
        m.method = line.substr(0, sp1);
        m.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        m.version = line.substr(sp2 + 1);
        size_t q = m.target.find('?');
        m.path = m.target.substr(0, q);
        if (q != std::string::npos) m.query = m.target.substr(q + 1);
        if (m.version.rfind("HTTP/", 0) != 0) m.problem = "no HTTP version in the request line";
    }

    size_t pos = lineEnd + 2;
    // `end` is just past the final "\r\n\r\n", so the loop stops before the blank line. With "GET
    // / HTTP/1.1\r\nA: b\r\n\r\n", end is 24 and pos goes 16, then 22, which ends the loop after
    // the single header.
    while (pos + 2 <= end - 2) {
        size_t e = raw.find("\r\n", pos);
        std::string h = raw.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = h.find(':');
        if (colon == std::string::npos || colon == 0) {
            // A line without a name is skipped and not stored, and only the first such line is
            // reported.
            if (m.problem.empty()) m.problem = "header line without a name: " + text::readable(h);
            continue;
        }
        std::string value = h.substr(colon + 1);
        size_t b = value.find_first_not_of(" \t");
        value = b == std::string::npos ? std::string() : value.substr(b);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        // Names keep the case they were sent in; header() matches them without regard to case.
        m.headers.push_back({h.substr(0, colon), value});
    }
    return m;
}

// When a name appears more than once, the first occurrence wins.
std::optional<std::string> SimHttpMessage::header(std::string_view name) const {
    for (const auto& h : headers)
        if (text::iequals(h.name, name)) return h.value;
    return std::nullopt;
}

// Lines are numbered from 1. The loop also stops once either text has no more line breaks, so it
// ends even when one text is a prefix of the other.
std::string SimHttpMessage::firstDifference(const std::string& expected) const {
    if (headerText == expected) return {};
    size_t a = 0, b = 0;
    for (int line = 1;; ++line) {
        size_t ea = expected.find("\r\n", a);
        size_t eb = headerText.find("\r\n", b);
        std::string want = expected.substr(a, ea == std::string::npos ? ea : ea - a);
        std::string got = headerText.substr(b, eb == std::string::npos ? eb : eb - b);
        if (want != got || ea == std::string::npos || eb == std::string::npos) {
            return "line " + std::to_string(line) + ": expected \"" + text::readable(want) +
                   "\", got \"" + text::readable(got) + "\"";
        }
        a = ea + 2;
        b = eb + 2;
    }
}

}  // namespace tavexsim
