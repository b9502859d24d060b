// The convolutions on the conv2d and ds_conv2d commands, planned once for every front end:
// the width-channel merge of a plain convolution and the depthwise sequence's buffers and
// operands. Plain C++ over the IR operator; each front end maps its attributes (TensorFlow's
// NHWC strides and paddings, PyTorch's stride, padding and groups) onto these.
//
// The shapes are channels last: data and output [n, h, w, c], the plain filter in the order
// its layout tag names ("HWIO" [kh, kw, ci, co], "OIHW" [co, ci, kh, kw]), the depthwise
// filter [kh, kw, C, M] (M outputs per input channel).
#pragma once

#include <cstdint>
#include <string>

#include "ir/operator.hpp"
#include "lowering/convolution.hpp"

namespace npu::lower::ops {

// ---- the width-channel merge ----
// A filter that steps over whole input columns (its width equals the horizontal stride,
// which divides the input's width), undilated and with no horizontal padding, folds its
// width into the input channels: the conv2d command then reads [n, h, w / kw, kw * c] data
// by a filter of width 1, one merged column per step.
struct MergeWindow {
    int64_t kernel_width = 1, stride_width = 1, in_width = 1;
    int64_t dilation_height = 1, dilation_width = 1;
    int64_t pad_left = 0, pad_right = 0;
};
bool merges_width_channel(const MergeWindow& w);
// The data as the merged command reads them.
Shape merged_data_shape(const Shape& nhwc, int64_t kernel_width);
// The merged filter in the order `tag` names: "HWIO" [kh, 1, kw * ci, co], "OIHW" [co, kw * ci, kh, 1].
Shape merged_filter_shape(const std::string& tag, const Shape& filter);
// The merged command steps one merged column at a time.
ConvWindow merged_window(ConvWindow w);

// ---- the depthwise sequence ----
// Several input channels: the input transposed channel-planar, ds_conv2d, the result
// transposed back; one channel and several outputs: ds_conv2d into scratch, transposed
// back; one channel and one output: the ds_conv2d command alone, into the output.
// The scratch and the output buffer: with several channels the output buffer first holds
// the channel-planar input (it grows to the input's bytes) and the result goes to the
// scratch; an output in DATA_OUT (`separate_out`) keeps its size and the planar input goes
// behind the result in the scratch. `out_bytes`: the output's own bytes.
struct DepthwiseBuffers {
    int64_t tmp_size = 0, size = 0;
};
DepthwiseBuffers depthwise_buffers(int64_t channels, int64_t multiplier, int64_t out_bytes, int64_t input_bytes,
                                   bool separate_out);
// The sequence's operands for the operator `op` of input `data` (the stream at
// `weight_addr`): the planar input and the result where the sequence reads them, each
// placed as depthwise_buffers sized them; none asked of a buffer the sequence does not use.
DepthwiseOperands depthwise_operands(ir::Operator& op, ir::Operator& data, int64_t weight_addr, const Shape& in,
                                     const Shape& weight_hwcm, const Shape& out, bool use_bias, int64_t out_bytes);

}  // namespace npu::lower::ops
