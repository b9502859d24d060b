// Explicit padding for depthwise convolutions. The depthwise operators run only
// unpadded ("VALID") windows, while Keras and tf.nn write depthwise convolutions with
// "SAME" padding. A "SAME" depthwise convolution computes exactly what a "VALID" one
// computes over its input surrounded by TensorFlow's SAME zeros, so the load path
// rewrites it into a Pad node followed by the same convolution with "VALID" padding.
// Plain C++: which nodes change and by how many zeros; bind_depthwise_padding.cpp
// reads the GraphDef and writes the rewrite.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace npu::graphdef_driver::depthwise_padding {

// What the rewrite reads of one "SAME" DepthwiseConv2dNative node.
struct Depthwise {
    std::string data_format;             // "" (the default) or "NHWC": channels last
    std::vector<int64_t> strides;        // 4 entries, NHWC order
    std::vector<int64_t> dilations;      // 4 entries; empty for the default [1, 1, 1, 1]
    std::vector<int64_t> filter_shape;   // [kh, kw, C, M]; empty when the filter is no constant
    std::vector<int64_t> data_shape;     // [N, H, W, C], -1 where unknown; empty for an unknown rank
};

// Zeros around the data: top, bottom, left, right.
using Pads = std::array<int64_t, 4>;

// Whether the zeros depend on the input's height or width: a stride above 1. With
// stride 1 a window of extent e always takes e - 1 zeros.
bool needs_data_extent(const Depthwise& node);

// The zeros that make the node a "VALID" convolution over padded data (all 0 when the
// padding adds nothing), or nothing when the node stays as it is: channels first,
// attributes of the wrong length or out of range, a filter that is no constant, or a
// height or width the zeros depend on that is unknown. A node left as it is meets the
// depthwise operator's own checks, which name what it cannot run.
std::optional<Pads> explicit_pads(const Depthwise& node);

}  // namespace npu::graphdef_driver::depthwise_padding
