// A one-connection TCP server on 127.0.0.1 and an ephemeral port, run on its own thread. The test
// hands it a script that talks to the accepted socket; the destructor joins the thread.
#pragma once

#include <functional>
#include <thread>

#include "TestSupport.h"

namespace testutil {

class LoopbackServer {
  public:
    using Script = std::function<void(int fd)>;

    explicit LoopbackServer(Script script) {
        listenFd_ = listenLoopback(port_);
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) return;  // nobody came: end anyway
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            ::close(fd);
        });
    }
    ~LoopbackServer() {
        thread_.join();
        ::close(listenFd_);
    }
    unsigned short port() const { return port_; }

  private:
    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace testutil
