// Finishing a command stream: the packed form without next-address words, and the
// end marker on the last command.
#pragma once

#include <cstdint>
#include <vector>

#include "common/pyhost.hpp"

namespace npu::instr::chain {

inline constexpr int64_t NEXT_ADDR_MODE_BIT = 0x20000;  // bit 17 of word 0, for every kind
inline constexpr int64_t END_MARKER = 0x70000000;

// The packed form of a chained stream: every command loses word 1 and gains bit 17 in
// word 0. Command boundaries come from the kind table (type id in bits 7:0 of word 0).
std::vector<int64_t> remove_next_addr(const std::vector<int64_t>& cmd);

void bind(py::module_& m);

}  // namespace npu::instr::chain
