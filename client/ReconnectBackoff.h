// Waits between login attempts while a gateway refuses: the first wait is the base, each further
// one doubles up to the ceiling, and a success starts over.
#pragma once

#include <algorithm>

namespace tavex {

class ReconnectBackoff {
  public:
    explicit ReconnectBackoff(int baseSeconds = 30, int ceilingSeconds = 600)
        : base_(std::max(1, baseSeconds)),
          ceiling_(std::max(base_, ceilingSeconds)),
          next_(base_) {}

    // The wait before the next attempt; each call doubles the one after it.
    int nextDelaySeconds() {
        int delay = next_;
        next_ = std::min(ceiling_, next_ * 2);
        return delay;
    }
    void reset() { next_ = base_; }

  private:
    int base_;
    int ceiling_;
    int next_;
};

}  // namespace tavex
