// Lowering of the pooling command: the maximum or the average over windows that tile an
// NHWC input, 16-bit float data, scales 1.
#pragma once

#include "lowering.hpp"

namespace npu::lower {

// The request of a pooling, under the names of the command generator's requests: the
// input's NHWC `shape`, the window, and the element strides of input and output (from one
// pixel to the next: channel; from one row to the next: width, in pixels). An average
// divides by `pool_h_w`, the fp16 code of the window's element count.
struct PoolForm {
    bool average = false;
    int64_t cmd_addr = 0, data_addr = 0, out_addr = 0;
    Shape shape;
    int64_t pool_height = 0, pool_width = 0, pool_h_w = 0;
    int64_t data_channel_bias_width = 0, out_channel_bias_width = 0;
    int64_t data_width_bias_width = 0, out_width_bias_width = 0;
    const char* mode() const { return average ? "AvgPool" : "MaxPool"; }
};

// The form of windows of `pool_height` x `pool_width` stepping by their own size over the
// dense NHWC input `shape` into a dense output.
PoolForm window_pool(bool average, int64_t data_addr, int64_t out_addr, const Shape& shape, int64_t pool_height,
                     int64_t pool_width);

// The pooling commands, one per group of Settings::op_unit_channel channels over the plane
// (the batch folded into the height); a plane larger than one command holds is refused.
void pool(CommandRun& run, PoolForm& f, const Settings& s);

}  // namespace npu::lower
