// Wall-clock seconds of a compile's stages, in the order they first ran, and the process's
// resident size and its peak where each stage last ended. Plain C++.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/resident_size.hpp"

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
        const std::optional<ResidentSize> resident = resident_size();
        if (resident) {
            auto at = std::find_if(resident_.begin(), resident_.end(), [&](const auto& e) { return e.first == stage; });
            if (at == resident_.end()) resident_.emplace_back(stage, *resident);
            else at->second = *resident;
        }
        for (auto& entry : seconds_)
            if (entry.first == stage) {
                entry.second += seconds;
                return;
            }
        seconds_.emplace_back(stage, seconds);
    }

    const std::vector<std::pair<std::string, double>>& seconds() const { return seconds_; }
    // By stage, in running order; empty where the system gives no such figures.
    const std::vector<std::pair<std::string, ResidentSize>>& resident() const { return resident_; }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_;
    std::vector<std::pair<std::string, double>> seconds_;
    std::vector<std::pair<std::string, ResidentSize>> resident_;
};

}  // namespace npu::driver
