// One point in time by which a whole operation (a login, a status query, a logout) must end.
// Every wait of the transports is cut to what is left of it, so that a peer that answers a byte
// now and then cannot stretch an operation past its bound however the work is split into reads.
#pragma once

#include <cstdint>

namespace tavex {

// Milliseconds of the monotonic clock in a wrapping 32-bit counter; differences are taken mod
// 2^32. Every time limit of the engine and its transports is measured with it.
uint32_t millisecondClock();

class Deadline {
  public:
    // No deadline: waits keep only their own limits.
    Deadline() = default;
    // limitMs from now.
    static Deadline in(unsigned limitMs) { return Deadline(millisecondClock() + limitMs); }

    bool isSet() const { return set_; }
    // Milliseconds left (0 once passed); kNone without a deadline.
    unsigned leftMs() const {
        if (!set_) return kNone;
        const int32_t left = static_cast<int32_t>(at_ - millisecondClock());
        return left > 0 ? static_cast<unsigned>(left) : 0u;
    }
    bool passed() const { return set_ && leftMs() == 0; }
    // The shorter of limitMs and what is left.
    unsigned cap(unsigned limitMs) const {
        const unsigned left = leftMs();
        return left < limitMs ? left : limitMs;
    }
    // Whichever of the two comes first.
    Deadline earlier(const Deadline& other) const {
        if (!set_) return other;
        if (!other.set_) return *this;
        return static_cast<int32_t>(other.at_ - at_) < 0 ? other : *this;
    }

    static constexpr unsigned kNone = 0x7fffffffu;

  private:
    explicit Deadline(uint32_t at) : at_(at), set_(true) {}
    uint32_t at_ = 0;
    bool set_ = false;
};

}  // namespace tavex
