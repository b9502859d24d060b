// Wall-clock seconds of a compile's stages, in the order they first ran. Plain C++.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace npu::driver {

class StageClock {
public:
    StageClock() : last_(Clock::now()) {}

    // Charges the time since the previous mark (or the clock's start) to `stage`; a
    // stage marked again adds to its total.
    void mark(const std::string& stage) {
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        for (auto& entry : seconds_)
            if (entry.first == stage) {
                entry.second += seconds;
                return;
            }
        seconds_.emplace_back(stage, seconds);
    }

    const std::vector<std::pair<std::string, double>>& seconds() const { return seconds_; }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_;
    std::vector<std::pair<std::string, double>> seconds_;
};

}  // namespace npu::driver
