// The output geometry of a 2-D convolution over NHWC data: the output shape and the
// zero rows and columns added on each side, as TensorFlow pads "SAME" and "VALID".
// Plain C++; the convolution operators and their tests reach it through
// OpsConv2DBase.gen_conv2d_info.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace npu::ir::conv {

struct Geometry {
    std::vector<int64_t> out_shape;   // [batch, out height, out width, out channels]
    std::array<int64_t, 4> pads{};    // top, bottom, left, right
};

// `kind` is "Conv2D" (filter HWIO) or "DepthwiseConv2dNative" (filter HWCM); `name`
// is the calling operator's node name, shown in the messages.
Geometry geometry(const std::vector<int64_t>& data_shape, const std::vector<int64_t>& weight_shape,
                  const std::vector<int64_t>& strides, const std::string& padding,
                  const std::vector<int64_t>& dilations, const std::string& kind, const std::string& name);

}  // namespace npu::ir::conv
