// Dilated convolutions written with space-to-batch. TensorFlow 2 writes a dilated
// convolution (Keras Conv2D or DepthwiseConv2D with a dilation rate, tf.nn.convolution,
// tf.nn.atrous_conv2d) as SpaceToBatchND -> the convolution ("VALID", stride 1) ->
// BatchToSpaceND, and neither SpaceToBatchND nor BatchToSpaceND writes commands. Where
// the chain computes exactly what one convolution dilated by the block computes with
// "SAME" or "VALID" padding, the load path puts that convolution in the chain's place.
// Plain C++: whether a chain changes and into what; bind_space_to_batch_dilation.cpp
// reads the GraphDef and writes the rewrite.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/window_padding.hpp"

namespace npu::graphdef_driver::space_to_batch_dilation {

// What the rewrite reads of one chain: the convolution's attributes and the chain's
// constants (empty where a constant is missing or malformed).
struct Chain {
    std::string data_format;         // the convolution's: "" (the default) or "NHWC"
    std::string padding;             // the convolution's padding mode
    std::vector<int64_t> strides;    // 4 entries, NHWC order
    std::vector<int64_t> dilations;  // 4 entries; empty for the default [1, 1, 1, 1]
    SpaceToBatchChain space;         // blocks, paddings, crops and the filter's [kh, kw]
};

// The one convolution: the chain's convolution with these dilations and this padding.
struct Dilated {
    std::vector<int64_t> dilations;  // [1, bh, bw, 1]
    std::string padding;             // "SAME" or "VALID"
};

// The convolution that replaces the chain, or nothing when the chain stays as it is:
// channels first, a convolution that is not "VALID" at stride 1 and dilation 1, or
// blocks, paddings and crops that give no "SAME" or "VALID" convolution.
std::optional<Dilated> dilated_convolution(const Chain& chain);

}  // namespace npu::graphdef_driver::space_to_batch_dilation
