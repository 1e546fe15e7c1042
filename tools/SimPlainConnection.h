// A plain TCP connection.
#pragma once

#include "SimConnection.h"

namespace tavexsim {

// Implements the two transfer calls directly on the base class's descriptor fd_, with no
// encryption layer.
class SimPlainConnection : public SimConnection {
  public:
    using SimConnection::SimConnection;
    long readSome(char* buf, size_t len, Clock::time_point deadline) override;
    bool writeAll(std::string_view bytes, Clock::time_point deadline) override;
};

}  // namespace tavexsim
