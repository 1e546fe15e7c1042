// A transport that plays back fixed bytes as a peer would send them: a few at a time, then a
// closed connection. Lets the fuzz targets drive the engine's readers without a socket.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tcpSocket.h"

class PieceTransport : public tcpSocket {
  public:
    // piece: the most one non-waiting receive hands out (0 means no limit).
    PieceTransport(const uint8_t* data, size_t size, size_t piece)
        : data(data), size(size), piece(piece) {}

    int connect(const std::string&, unsigned) override { return 1; }
    int send(const void*, unsigned length, unsigned) override { return static_cast<int>(length); }
    int close() override { return 1; }

    int receive(void* buffer, unsigned capacity, bool waitAll, unsigned) override {
        // A reader asking for nothing would spin until its time limit: treat that as a fault.
        if (capacity == 0) std::abort();
        if (offset >= size) return -1;  // the peer has closed
        size_t n = std::min(static_cast<size_t>(capacity), size - offset);
        if (!waitAll && piece > 0) n = std::min(n, piece);
        std::memcpy(buffer, data + offset, n);
        offset += n;
        return static_cast<int>(n);
    }

  private:
    const uint8_t* data;
    size_t size;
    size_t piece;
    size_t offset = 0;
};
