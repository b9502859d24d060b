// The console status printer's request states and what one printer cycle does
// with the pending request.
#pragma once

#include <chrono>
#include <cstdint>

namespace npu::status {

inline constexpr int64_t IDLE = 0;      // nothing to print
inline constexpr int64_t ONCE = 1;      // print at the next cycle, then IDLE
inline constexpr int64_t CONTINUE = 2;  // print at every cycle
inline constexpr int64_t NO_STATE = -1; // a stored state equal to none of the three

// The printer wakes once per period; nothing wakes it early.
inline constexpr std::chrono::milliseconds CYCLE_PERIOD{1000};

struct CycleStep {
    bool reset_to_idle;  // set the state to IDLE before writing
    bool write;          // write the text and flush
};

// The step for a request whose state equals `state` (NO_STATE: nothing, state kept).
constexpr CycleStep step_for(int64_t state) {
    if (state == ONCE) return {true, true};
    if (state == CONTINUE) return {false, true};
    return {false, false};
}

}  // namespace npu::status
