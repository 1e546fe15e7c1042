// One HTTP request as it came off the wire, taken apart leniently: the simulator answers what it
// can and says in its record what a strict peer would have refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SimTypes.h"

namespace tavexsim {

class SimHttpMessage {
  public:
    // Largest header block and body the simulator reads; a client of this protocol sends far less.
    static constexpr size_t kMaxHeader = 65536;
    static constexpr size_t kMaxBody = 65536;

    // Offset just past the CR LF CR LF that ends the header, or npos.
    static size_t headerEnd(std::string_view raw);
    // The declared body length: nullopt when there is no Content-Length; `bad` when its value is
    // not a plain decimal number.
    static std::optional<size_t> contentLength(std::string_view header, bool& bad);

    // Takes apart raw bytes whose header is complete (headerEnd != npos); the body is everything
    // after the header.
    static SimHttpMessage parse(const std::string& raw);

    std::string method, target, path, query, version;
    std::vector<Header> headers;
    std::string headerText;  // request line to the empty line, both included
    std::string body;
    std::string problem;  // empty, or why the request is not well-formed HTTP
    // Set by the reader: why the bytes do not make a whole request (empty when they do).
    std::string readProblem;

    std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive

    // Compares the request's header block with `expected`; empty when equal, else the first
    // differing line ("line 3: expected ..., got ...").
    std::string firstDifference(const std::string& expected) const;
};

}  // namespace tavexsim
