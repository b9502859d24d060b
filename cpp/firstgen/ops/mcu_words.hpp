// The MCU's two-input operators' broadcast words: which inputs the MCU first copies to
// the output's shape, where those copies lie in the operator's scratch stretch, and the
// three parameter words of its record. Plain C++.
#pragma once

#include <array>
#include <cstdint>

#include "view_shapes.hpp"

namespace npu::firstgen {

// Whether an input is copied to the output's shape first: its shape, padded in front with
// 1s to the output's rank, is not the output's.
bool needs_broadcast(const Dims& input, const Dims& output);

inline constexpr int64_t BROADCAST_INPUT0 = 0x10000;  // bit 16: input 0 is copied to the output's shape
inline constexpr int64_t BROADCAST_INPUT1 = 1;        // bit 0: input 1 is

// The scratch stretch of a two-input MCU operator: one output-sized copy for each input
// that is broadcast, input 0's first; `copy0`/`copy1` are offsets in the stretch, -1 for
// an input read where it lies.
struct McuBroadcast {
    int64_t flags = 0;
    int64_t copy0 = -1, copy1 = -1;
    int64_t scratch_bytes = 0;
};
McuBroadcast mcu_broadcast(const Dims& input0, const Dims& input1, const Dims& output, int64_t element_bytes);

// [flags, where the MCU reads input 0, where it reads input 1]: an input's own CPU offset,
// or its copy's place behind the stretch's start `common_offs`.
std::array<int64_t, 3> mcu_words(const McuBroadcast& b, int64_t input0_offs, int64_t input1_offs, int64_t common_offs);

}  // namespace npu::firstgen
