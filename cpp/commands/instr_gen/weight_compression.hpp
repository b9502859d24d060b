// Weight compression for the weight cache: zero-skipping over fp16 weights.
//
// The laid-out weights become fp16 values (clipped to [min, max] first when a range
// is given). For every group of 16 weights one mask word has bit i set when weight i
// of the group is not zero; the compressed words are the fp16 patterns of the
// non-zero weights, in order. Decompression reads the mask and takes the next
// compressed word for every set bit. Scale and bias are the fp16 of 1.0 and 0.0.
#pragma once

#include <cstdint>
#include <vector>

namespace npu::instr::compression {

inline constexpr uint16_t SCALE_ONE = 0x3C00;  // fp16 1.0
inline constexpr uint16_t BIAS_ZERO = 0x0000;  // fp16 0.0

struct Compressed {
    std::vector<uint16_t> mask;
    std::vector<uint16_t> values;
};

Compressed compress(const std::vector<double>& weights, const double* min, const double* max);

}  // namespace npu::instr::compression
