// A keep-alive timer that holds its one pending wake-up until the test fires it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "KeepAlive.h"

namespace testutil {

class HandTimer : public tavex::KeepAlive::Timer {
  public:
    int pendingMs = -1;
    std::function<void()> fire_;
    std::vector<std::string>* teardown = nullptr;  // told "timer" when the timer goes, if set
    ~HandTimer() override {
        if (teardown) teardown->push_back("timer");
    }
    void start(int ms, std::function<void()> f) override {
        pendingMs = ms;
        fire_ = std::move(f);
    }
    void stop() override {
        pendingMs = -1;
        fire_ = nullptr;
    }
    // Fires the pending wake-up; false when none is pending.
    bool fire() {
        if (!fire_) return false;
        auto f = std::move(fire_);
        fire_ = nullptr;
        pendingMs = -1;
        f();
        return true;
    }
};

}  // namespace testutil
