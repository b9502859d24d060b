// FLOPs of one operator from its shapes alone. Plain C++ over dimension lists:
// one multiply-accumulate counts 2, one bias add 1, folding d values along a
// reduced axis d - 1, and every element of a pooling window 1.
#pragma once

#include <cstdint>
#include <vector>

namespace npu::flops {

using Shape = std::vector<int64_t>;

// Output dimensions of a 4-D convolution or pooling output, by layout.
struct OutputDims {
    int64_t batch, height, width, channels;
};

int64_t matmul(int64_t batch, int64_t in_channel, int64_t out_channel, bool with_bias);
// filter = [filter_height, filter_width, in_channel, out_channel]
int64_t conv2d(const Shape& filter, const OutputDims& out, bool with_bias);
// filter = [filter_height, filter_width, channel, multi_channel]
int64_t ds_conv2d(const Shape& filter, const OutputDims& out, bool with_bias);
int64_t pool(const OutputDims& out, int64_t pool_h, int64_t pool_w);

// One reduction step over `axis`: (d - 1) times the product of the other
// dimensions; `shape` loses that dimension (an axis that matches none keeps it).
int64_t reduce_axis(Shape& shape, int64_t axis);
// All axes (negative ones from the end of the original rank), the last given first.
int64_t reduce(Shape shape, std::vector<int64_t> axes);

}  // namespace npu::flops
