// Reads one HTTP/1.x response from the bytes a peer sends, in whatever pieces they come, and
// treats the peer as hostile: the header and the body each have a size limit that is checked as
// the bytes arrive, so a peer that never ends its header or body costs a bounded amount of
// memory. Knows Content-Length, chunked transfer coding and a body that runs to the close.
#pragma once

#include <QByteArray>
#include <QString>

namespace tavex {

class HttpResponseReader {
  public:
    enum class State { Reading, Done, Failed };

    // The longest header (status line, fields and the empty line) taken, interim answers
    // (100 Continue) and a chunked body's trailer included.
    static constexpr qsizetype kMaxHeaderBytes = 16 * 1024;
    // The longest line of a chunk size.
    static constexpr qsizetype kMaxChunkLineBytes = 1024;

    explicit HttpResponseReader(qsizetype maxBodyBytes);

    // Forgets everything read; ready for the next response.
    void reset();
    // Takes the next bytes from the peer. Bytes after a complete response are ignored.
    State feed(const char* data, qsizetype size);
    // The peer closed the connection: a body that runs to the close ends here; a response cut
    // short anywhere else fails.
    State finishAtClose();

    State state() const { return state_; }
    // The status code (100 to 999) once the final header was read; 0 before.
    int status() const { return status_; }
    const QByteArray& body() const { return body_; }
    // Why reading failed, in a line for the log.
    const QString& problem() const { return problem_; }
    // Header bytes taken so far (never more than kMaxHeaderBytes).
    qsizetype headerBytes() const { return headerTaken_; }

  private:
    enum class Part { Header, FixedBody, ChunkSize, ChunkData, ChunkDataEnd, Trailer, BodyToClose };

    State fail(QString why);
    // Consumes from data[at...]; returns how many bytes were used.
    qsizetype takeHeader(const char* data, qsizetype size);
    bool parseHeader(const QByteArray& header);
    qsizetype takeLine(const char* data, qsizetype size, qsizetype limit, bool& complete);
    bool appendBody(const char* data, qsizetype size);

    const qsizetype maxBody_;
    State state_ = State::Reading;
    Part part_ = Part::Header;
    QByteArray line_;    // the line under way (a header field, a chunk size), as far as it came
    QByteArray header_;  // the header's complete lines, each ended by '\n'
    qsizetype headerTaken_ = 0;
    int status_ = 0;
    qsizetype left_ = 0;  // body or chunk bytes still due
    QByteArray body_;
    QString problem_;
};

}  // namespace tavex
