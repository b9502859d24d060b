// Memory traffic of the generated commands, per address space, for the bandwidth
// report. Each command kind that moves tensor data names a counter in its descriptor;
// `gen_op_cmd` adds the counted bytes of every request it serves (bind_traffic.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

// The index in SPACES of the space of a relative address, or -1.
int space_index(int64_t addr);

}  // namespace npu::instr::traffic
