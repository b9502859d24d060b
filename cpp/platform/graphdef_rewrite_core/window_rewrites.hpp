// The load path's rewrites of convolution windows the NPU's operators do not run as
// TensorFlow writes them, on the typed graph. Plain C++.
//
// Dilated convolutions written with space-to-batch. TensorFlow 2 writes a dilated
// convolution (Keras Conv2D or DepthwiseConv2D with a dilation rate, tf.nn.convolution,
// tf.nn.atrous_conv2d) as SpaceToBatchND -> the convolution ("VALID", stride 1) ->
// BatchToSpaceND, and neither SpaceToBatchND nor BatchToSpaceND writes commands. Where
// the chain computes exactly what one convolution dilated by the block computes with
// "SAME" or "VALID" padding, that convolution takes the chain's place.
//
// Depthwise convolutions with "SAME" padding. The depthwise operators run only unpadded
// ("VALID") windows. A "SAME" depthwise convolution computes exactly what a "VALID" one
// computes over its input surrounded by TensorFlow's SAME zeros, so it becomes a Pad of
// those zeros followed by the same convolution with "VALID" padding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/window_padding.hpp"
#include "rewrite_graph.hpp"

namespace npu::graphdef_rewrite {

// ---- space-to-batch dilation ----

// What the rewrite reads of one chain: the convolution's attributes and the chain's
// constants (empty where a constant is missing or malformed).
struct SpaceToBatchConv {
    std::string data_format;         // the convolution's: "" (the default) or "NHWC"
    std::string padding;             // the convolution's padding mode
    std::vector<int64_t> strides;    // 4 entries, NHWC order
    std::vector<int64_t> dilations;  // 4 entries; empty for the default [1, 1, 1, 1]
    SpaceToBatchChain space;         // blocks, paddings, crops and the filter's [kh, kw]
};

// The one convolution: the chain's convolution with these dilations and this padding.
struct DilatedConv {
    std::vector<int64_t> dilations;  // [1, bh, bw, 1]
    std::string padding;             // "SAME" or "VALID"
};

// The convolution that replaces the chain, or nothing when the chain stays as it is:
// channels first, a convolution that is not "VALID" at stride 1 and dilation 1, or
// blocks, paddings and crops that give no "SAME" or "VALID" convolution.
std::optional<DilatedConv> dilated_convolution(const SpaceToBatchConv& chain);

// Each SpaceToBatchND -> Conv2D / DepthwiseConv2dNative -> BatchToSpaceND chain whose
// SpaceToBatchND and convolution feed nothing else and that dilated_convolution turns
// into one convolution becomes that convolution, in the BatchToSpaceND's place and under
// its name (its readers and a configured output still find it), reading the
// SpaceToBatchND's input, with the control inputs of the chain's three nodes. The
// chain's block, paddings and crops constants go when nothing else reads them.
Graph dilate_space_to_batch(Graph graph);

// Refuses the first chain above whose convolution is a DepthwiseConv2dNative, naming that
// node ("[ERROR] <node> DepthwiseConv2d dilation is not supported"): for targets that
// compute no dilated depthwise convolution, before the rewrite gives its name to the
// chain's BatchToSpaceND.
void refuse_dilated_depthwise(const Graph& graph);

// ---- depthwise padding ----

// What the rewrite reads of one "SAME" DepthwiseConv2dNative node.
struct SameDepthwise {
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
bool needs_data_extent(const SameDepthwise& node);

// The zeros that make the node a "VALID" convolution over padded data (all 0 when the
// padding adds nothing), or nothing when the node stays as it is: channels first,
// attributes of the wrong length or out of range, a filter that is no constant, or a
// height or width the zeros depend on that is unknown. A node left as it is meets the
// depthwise operator's own checks, which name what it cannot run.
std::optional<Pads> explicit_pads(const SameDepthwise& node);

// The inputs ("node:port") of the "SAME" depthwise convolutions whose zeros depend on
// their height and width: the static shapes explicit_depthwise_padding needs.
std::vector<std::string> depthwise_extents_needed(const Graph& graph);

// Each "SAME" depthwise convolution that explicit_pads decides becomes, in its place,
// an int32 paddings Const "<node>/explicit_pad/paddings" and a Pad "<node>/explicit_pad"
// of those zeros (fresh names when taken), then the convolution with "VALID" padding
// reading the Pad; where the zeros are all 0 only the mode changes. `shapes` holds the
// static shapes of the tensors depthwise_extents_needed gives, by those names.
Graph explicit_depthwise_padding(Graph graph, const StaticShapes& shapes);

}  // namespace npu::graphdef_rewrite
