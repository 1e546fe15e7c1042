// Decides, across processes, who keeps the login of one data folder alive: whoever holds an
// flock(2) on "TavexKeepAlive.lock" there, for as long as it runs. The kernel drops the lock when
// its holder ends, however it ends, so another process takes over at its next try; nothing is
// ever left behind to wait out. Every other process does only what its user asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavex {

class KeepAliveOwnership {
  public:
    // `program` names this process for the others ("tavex watch", "tavex-client").
    KeepAliveOwnership(const std::string& dataDir, std::string program);
    ~KeepAliveOwnership();
    KeepAliveOwnership(const KeepAliveOwnership&) = delete;
    KeepAliveOwnership& operator=(const KeepAliveOwnership&) = delete;

    static constexpr const char* kFileName = "TavexKeepAlive.lock";

    // Takes the ownership when nobody holds it; never waits. True while this object holds it.
    bool tryTake();
    bool held() const { return fd_ >= 0; }
    void release();

    struct Holder {
        int64_t pid = 0;
        std::string program;
    };
    // Who holds it now (this process included), or no value when nobody does.
    static std::optional<Holder> holder(const std::string& dataDir);
    // "tavex watch (pid 4242)", localised.
    static std::string describe(const Holder& holder);

  private:
    std::string path_;
    std::string program_;
    int fd_ = -1;
};

}  // namespace tavex
