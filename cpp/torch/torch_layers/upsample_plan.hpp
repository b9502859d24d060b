// Nearest upsampling of a channels-last tensor [n, h, w, c] by a whole factor s, as the
// NPU carries it out with copies and transposes, in plain C++:
//   1. s * s copies of the input side by side along the channels, into the output buffer:
//      [n, h, w, c * s * s], read as [n, h, w, s, s, c];
//   2. a transpose of n * h matrices of (w * s) x (s * c) into the scratch: [n, h, s, c, w, s];
//   3. a transpose of n * h * s matrices of c x (w * s) back into the output:
//      [n, h, s, w, s, c], which is [n, h * s, w * s, c].
// Every copy holds the same input, so output element [b, i, j, k] is input element
// [b, i / s, j / s, k].
#pragma once

#include <cstdint>
#include <vector>

#include "lowering/lowering.hpp"

namespace npu::torch_ops::upsample {

using Shape = std::vector<int64_t>;

// The matrices one transpose reads: `batch` row-major matrices of `rows` x `cols`.
struct Matrices {
    int64_t batch = 0, rows = 0, cols = 0;
};

struct Plan {
    int64_t factor = 0;
    Shape concat_out_shape;    // after the copies: [n, h, w, c * s * s]
    Shape permute1_out_shape;  // after the first transpose: [n, h, s, c, w, s]
    Shape permute2_out_shape;  // after the second: [n, h, s, w, s, c]
    Shape out_shape;           // [n, h * s, w * s, c]
    int64_t copies = 0;        // s * s
    int64_t positions = 0;     // pixels every copy moves: n * h * w
    int64_t channels = 0;      // c, the elements of one pixel of the input
    int64_t out_channels = 0;  // c * s * s, the elements between two pixels in the output buffer
    Matrices first, second;
    // The element offset in the output buffer of copy k.
    int64_t copy_offset(int64_t k) const { return k * channels; }
};

// The plan of the four-axis `in` upsampled by `s` (at least 1).
Plan plan(const Shape& in, int64_t s);

// The bytes of scratch the first transpose writes: one whole output of 16-bit elements.
int64_t tmp_size(const Plan& p);

// The commands of the plan, each behind the one before: the copies from the input at
// `data_addr` into the output at `out_addr`, the transposes through the scratch at
// `tmp_addr` (device addresses).
void commands(lower::CommandRun& run, const Plan& p, int64_t data_addr, int64_t out_addr, int64_t tmp_addr,
              const lower::Settings& s);

}  // namespace npu::torch_ops::upsample
