// What each status answer of one login adds to the day's usage: the growth of the gateway's
// figures since the previous answer. A figure that went down is a new count at the gateway (a new
// login), which began at nothing. Plain C++, shared by the window and `tavex watch`.
#pragma once

#include <optional>

namespace tavex {

class UsageMeter {
  public:
    struct Added {
        double minutes = 0;
        double mebibytes = 0;
        bool any() const { return minutes > 0 || mebibytes > 0; }
    };

    // A new login: one made here (`fromZero`: the gateway counts from nothing), or one found
    // online, whose first answer only sets where the count stands.
    void begin(bool fromZero) {
        minutes_ = fromZero ? std::optional<double>(0) : std::nullopt;
        mebibytes_ = minutes_;
    }
    // A status answer's figures (no value: not given as a number).
    Added reading(std::optional<double> minutes, std::optional<double> mebibytes) {
        return {grow(minutes_, minutes), grow(mebibytes_, mebibytes)};
    }

  private:
    static double grow(std::optional<double>& last, std::optional<double> value) {
        if (!value || !(*value >= 0)) return 0;
        double added = 0;
        if (last) added = *value >= *last ? *value - *last : *value;
        last = value;
        return added;
    }

    std::optional<double> minutes_;
    std::optional<double> mebibytes_;
};

}  // namespace tavex
