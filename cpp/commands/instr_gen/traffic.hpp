// Memory traffic of the generated commands, per address space, for the bandwidth
// report. Each command kind that moves tensor data names a counter in its descriptor;
// `gen_op_cmd` adds the counted bytes of every request it serves.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/pyhost.hpp"

namespace npu::instr::traffic {

// The spaces of the report, in its order.
inline constexpr std::array<const char*, 5> SPACES = {"DATA", "DATA_IN", "DATA_OUT", "CACHE", "WEIGHT"};

struct Traffic {
    std::array<int64_t, SPACES.size()> read{};
    std::array<int64_t, SPACES.size()> write{};

    // Adds `bytes` at the space of the relative address `addr` (its top four bits);
    // addresses outside the five spaces (CMD, parameter input, none) move no tensor data.
    void add_read(int64_t addr, int64_t bytes);
    void add_write(int64_t addr, int64_t bytes);
};

// The traffic that `count()` gives, or none when the request lacks what a count needs
// (the request was served by a stand-in class): counting never fails a request.
template <class Count>
Traffic counted_or_nothing(Count&& count) {
    try {
        return count();
    } catch (const py::error_already_set&) {
        return Traffic{};
    } catch (const Error&) {
        return Traffic{};
    }
}

// Adds the traffic of one served request to the model's totals.
void record(const Traffic& t);

// {"read": {space: bytes}, "write": {space: bytes}} since the last reset.
py::dict model_bw_info();
void reset();

}  // namespace npu::instr::traffic
