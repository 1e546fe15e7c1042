// Reads one HTTP/1.x response from the bytes a peer sends, in whatever pieces they come, and
// treats the peer as hostile: the header and the body each have a size limit that is checked as
// the bytes arrive, so a peer that never ends its header or body costs a bounded amount of
// memory. Knows Content-Length, chunked transfer coding and a body that runs to the close.
#pragma once

#include <cstddef>
#include <string>

namespace tavex {

class HttpResponseReader {
  public:
    enum class State { Reading, Done, Failed };

    // The longest header (status line, fields and the empty line) taken, interim answers
    // (100 Continue) and a chunked body's trailer included.
    static constexpr size_t kMaxHeaderBytes = 16 * 1024;
    // The longest line of a chunk size.
    static constexpr size_t kMaxChunkLineBytes = 1024;

    explicit HttpResponseReader(size_t maxBodyBytes);

    // Forgets everything read; ready for the next response.
    void reset();
    // Takes the next bytes from the peer. Bytes after a complete response are ignored.
    State feed(const char* data, size_t size);
    // The peer closed the connection: a body that runs to the close ends here; a response cut
    // short anywhere else fails.
    State finishAtClose();

    State state() const { return state_; }
    // The status code (100 to 999) once the final header was read; 0 before.
    int status() const { return status_; }
    const std::string& body() const { return body_; }
    // Why reading failed, in a line for the log.
    const std::string& problem() const { return problem_; }
    // Header bytes taken so far (never more than kMaxHeaderBytes).
    size_t headerBytes() const { return headerTaken_; }

  private:
    enum class Part { Header, FixedBody, ChunkSize, ChunkData, ChunkDataEnd, Trailer, BodyToClose };

    State fail(std::string why);
    // Consumes from data[at...]; returns how many bytes were used.
    size_t takeHeader(const char* data, size_t size);
    bool parseHeader(const std::string& header);
    size_t takeLine(const char* data, size_t size, size_t limit, bool& complete);
    bool appendBody(const char* data, size_t size);

    const size_t maxBody_;
    State state_ = State::Reading;
    Part part_ = Part::Header;
    std::string line_;    // the line under way (a header field, a chunk size), as far as it came
    std::string header_;  // the header's complete lines, each ended by '\n'
    size_t headerTaken_ = 0;
    int status_ = 0;
    size_t left_ = 0;  // body or chunk bytes still due
    std::string body_;
    std::string problem_;
};

}  // namespace tavex
