// FLOPs of the operators from their shapes, over the formulas of cpp/costs/flop_count:
// what every front end's get_flops hook counts. Plain C++.
#pragma once

#include "lowering.hpp"

namespace npu::lower {

// One operation per element of the input (square root, square, negation, logarithm,
// reciprocal, batch norm); two for the reciprocal square root.
int64_t per_element_flops(const Shape& input);
int64_t rsqrt_flops(const Shape& input);
// One operation per element of the two inputs broadcast against each other (arithmetic,
// bias add); two for the squared difference. Shapes that do not broadcast fail with
// "[ERROR] Broadcasting error".
int64_t broadcast_flops(const Shape& a, const Shape& b);
int64_t squared_difference_flops(const Shape& a, const Shape& b);
// 2·M·K·N (+ N with a bias: one add per output column) of an [M, K] by [K, N] product.
int64_t matmul_flops(const Shape& data, const Shape& weight, bool bias);
// FLOPs of a convolution: filter [kh, kw, in, out] (depthwise [kh, kw, C, M]), the output
// shape in `layout` ("NHWC" or "NCHW"; another is a ValueError "Unsupported data format!").
int64_t conv_flops(const Shape& filter, const Shape& out_shape, const std::string& layout, bool depthwise, bool bias);
// One operation per element of every pooling window over the output (laid out as above).
int64_t pool_flops(const Shape& out_shape, const std::string& layout, int64_t pool_height, int64_t pool_width);
// A reduction over `axes` (negative ones from the end), one step per axis.
int64_t reduce_flops(const Shape& input, const std::vector<int64_t>& axes);

}  // namespace npu::lower
