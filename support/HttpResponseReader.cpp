#include "HttpResponseReader.h"

#include <QList>
#include <algorithm>
#include <cstring>
#include <utility>

namespace tavex {

namespace {

QByteArray lowerTrimmed(const QByteArray& text) {
    return text.trimmed().toLower();
}

bool allDigits(const QByteArray& text) {
    return !text.isEmpty() &&
           std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HttpResponseReader::HttpResponseReader(qsizetype maxBodyBytes) : maxBody_(maxBodyBytes) {}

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

HttpResponseReader::State HttpResponseReader::fail(QString why) {
    state_ = State::Failed;
    problem_ = std::move(why);
    line_.clear();
    header_.clear();
    body_.clear();
    return state_;
}

qsizetype HttpResponseReader::takeLine(const char* data, qsizetype size, qsizetype limit,
                                       bool& complete) {
    complete = false;
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', size_t(size)));
    const qsizetype segment = newline ? newline - data + 1 : size;
    // Counted before anything is kept: a line that never ends costs no more than the limit.
    if (line_.size() + segment > limit) {
        fail(QStringLiteral("a line of the reply is longer than %1 bytes").arg(limit));
        return segment;
    }
    line_.append(data, newline ? segment - 1 : segment);
    if (newline) {
        if (line_.endsWith('\r')) line_.chop(1);
        complete = true;
    }
    return segment;
}

bool HttpResponseReader::appendBody(const char* data, qsizetype size) {
    if (size > maxBody_ - body_.size()) {
        fail(QStringLiteral("the reply's body is larger than %1 bytes").arg(maxBody_));
        return false;
    }
    body_.append(data, size);
    return true;
}

// The status line and the fields of one header, without its empty line; false (and failed)
// when they make no response this reader can take.
bool HttpResponseReader::parseHeader(const QByteArray& header) {
    QList<QByteArray> lines = header.split('\n');
    const QByteArray statusLine = lines.takeFirst();
    // "HTTP/1.x DDD reason"
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ' ||
        !allDigits(statusLine.mid(9, 3)) || (statusLine.size() > 12 && statusLine[12] != ' ')) {
        fail(QStringLiteral("the reply does not begin with an HTTP/1 status line"));
        return false;
    }
    const int status = statusLine.mid(9, 3).toInt();
    if (status < 100) {
        fail(QStringLiteral("the reply's status %1 is not one").arg(status));
        return false;
    }
    // An interim answer (100 Continue and the like): the real one follows.
    if (status < 200 && status != 101) return true;

    qsizetype declared = -1;
    bool chunked = false, otherCoding = false;
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) continue;  // not a field (or a folded line): nothing we need
        const QByteArray name = lowerTrimmed(line.left(colon));
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            if (!allDigits(value) || value.size() > 18) {
                fail(QStringLiteral("the reply's Content-Length is not a number"));
                return false;
            }
            const qsizetype length = value.toLongLong();
            if (declared >= 0 && declared != length) {
                fail(QStringLiteral("the reply declares two different lengths"));
                return false;
            }
            declared = length;
        } else if (name == "transfer-encoding") {
            const QByteArray last = lowerTrimmed(value.split(',').last());
            (last == "chunked" ? chunked : otherCoding) = true;
        }
    }
    status_ = status;
    if (status == 101 || status == 204 || status == 304) {
        state_ = State::Done;
    } else if (chunked && !otherCoding) {
        part_ = Part::ChunkSize;
    } else if (otherCoding || declared < 0) {
        part_ = Part::BodyToClose;
    } else if (declared > maxBody_) {
        fail(QStringLiteral("the reply declares %1 body bytes, more than the %2 taken")
                 .arg(declared)
                 .arg(maxBody_));
        return false;
    } else {
        left_ = declared;
        part_ = Part::FixedBody;
        if (left_ == 0) state_ = State::Done;
    }
    return true;
}

qsizetype HttpResponseReader::takeHeader(const char* data, qsizetype size) {
    // Line by line; the header (or trailer) as a whole stays within kMaxHeaderBytes.
    bool complete = false;
    const qsizetype used =
        takeLine(data, size, kMaxHeaderBytes - headerTaken_ + line_.size(), complete);
    if (state_ != State::Reading) return used;
    headerTaken_ += used;
    if (!complete) return used;
    const QByteArray line = std::exchange(line_, QByteArray());
    if (!line.isEmpty()) {
        // A trailer's fields are not needed.
        if (part_ == Part::Header) header_ += line + '\n';
        return used;
    }
    if (part_ == Part::Trailer) {
        state_ = State::Done;
        return used;
    }
    if (header_.isEmpty()) return used;  // empty lines before the status line: tolerated
    QByteArray header = std::exchange(header_, QByteArray());
    header.chop(1);
    parseHeader(header);
    return used;
}

HttpResponseReader::State HttpResponseReader::feed(const char* data, qsizetype size) {
    qsizetype at = 0;
    while (state_ == State::Reading && at < size) {
        const char* p = data + at;
        const qsizetype n = size - at;
        switch (part_) {
            case Part::Header:
            case Part::Trailer:
                at += takeHeader(p, n);
                break;
            case Part::FixedBody:
            case Part::ChunkData: {
                const qsizetype take = std::min(n, left_);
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
            case Part::BodyToClose:
                if (!appendBody(p, n)) return state_;
                at += n;
                break;
            case Part::ChunkSize:
            case Part::ChunkDataEnd: {
                bool complete = false;
                at += takeLine(p, n, kMaxChunkLineBytes, complete);
                if (state_ != State::Reading || !complete) break;
                const QByteArray line = line_;
                line_.clear();
                if (part_ == Part::ChunkDataEnd) {
                    if (!line.isEmpty()) return fail(QStringLiteral("a chunk runs past its size"));
                    part_ = Part::ChunkSize;
                    break;
                }
                const qsizetype extension = line.indexOf(';');
                const QByteArray digits = (extension < 0 ? line : line.left(extension)).trimmed();
                bool ok = digits.size() <= 16 && !digits.isEmpty();
                const qulonglong chunk = ok ? digits.toULongLong(&ok, 16) : 0;
                if (!ok) return fail(QStringLiteral("a chunk size is not a hexadecimal number"));
                if (chunk > qulonglong(maxBody_ - body_.size()))
                    return fail(
                        QStringLiteral("the reply's body is larger than %1 bytes").arg(maxBody_));
                left_ = qsizetype(chunk);
                part_ = left_ == 0 ? Part::Trailer : Part::ChunkData;
                break;
            }
        }
    }
    return state_;
}

HttpResponseReader::State HttpResponseReader::finishAtClose() {
    if (state_ != State::Reading) return state_;
    if (part_ == Part::BodyToClose) {
        state_ = State::Done;
        return state_;
    }
    return fail(QStringLiteral("the connection closed before the reply was complete"));
}

}  // namespace tavex
