// The PyTorch convolutions' hook bodies over the IR operator and the node's geometry as
// typed fields: the requests of the weight step, the window, the merged stride, the
// depthwise buffers and the commands of the plain, depthwise and transposed forms with
// what the request records of them. Plain C++ over the lowering's convolution plan
// (lowering/ops/conv.hpp) and conv_commands.hpp; bind_ops_conv.cpp reads the host's
// attributes into `Geometry`, lays the weight out and registers the classes.
#pragma once

#include <cstdint>
#include <vector>

#include "ir/operator.hpp"
#include "ir/request_record.hpp"
#include "lowering/convolution.hpp"
#include "lowering/ops/conv.hpp"
#include "lowering/weight_request.hpp"

namespace npu::torch_ops::conv_hooks {

using Shape = std::vector<int64_t>;

// The node's stride, padding and dilation: two entries a kind, one for the
// one-dimensional forms.
struct Geometry {
    Shape stride, padding, dilation;
};

// [kh, kw, in, out]: the generator's order of an OIHW request shape [out, in, kh, kw].
Shape hwio(const Shape& oihw);

// ---- Conv2d and Conv1d (`one_d`): data [n, h, w, c] (Conv1d [n, l, c]) ----
// The weight as a Conv2d's OIHW (a Conv1d's [co, ci, k] of height 1).
Shape plain_weight(bool one_d, const Shape& w);
// The weight's request shape: OIHW, merged when the width folds into the channels.
Shape plain_request(bool one_d, bool merged, const Shape& w);
// The request's shapes and order tag ("OIHW") before the weight is laid out.
void plain_record_shapes(ir::RequestRecord& a, bool one_d, bool merged, const Shape& data, const Shape& w,
                         const Shape& own);
// The window the conv2d command steps by (merged: one merged column a step).
lower::ConvWindow plain_window(bool one_d, bool merged, const Geometry& g);
// The conv2d command of `op` over the weight stream its reader reads (`weights`: its own
// copy, or the constant's), recorded in `a` with the reader's compression record; nothing
// for an operator that writes none.
void plain_write(ir::Operator& op, bool one_d, bool merged, bool use_bias, const Geometry& g,
                 lower::WeightStore& weights, ir::RequestRecord& a);

// ---- DepthwiseConv2d and DepthwiseConv1d ----
// A channels-last shape as the two-dimensional command reads it (Conv1d: height 1).
Shape depthwise_nhwc(bool one_d, const Shape& s);
// The weight [c * m, 1, kh, kw] (Conv1d: kh 1).
Shape depthwise_filter(bool one_d, const Shape& w);
// The weight's request shape [c, m, kh, kw] (CMHW), c the data's channels.
Shape depthwise_request(bool one_d, const Shape& data, const Shape& w);
// The request's shapes and order tag ("CMHW"), no compression.
void depthwise_record_shapes(ir::RequestRecord& a, bool one_d, const Shape& data, const Shape& w, const Shape& own);
// The scratch and the output buffer of the sequence (`own_bytes`: the output's own bytes).
lower::ops::DepthwiseBuffers depthwise_buffers(ir::Operator& op, bool one_d, const Shape& data, const Shape& w,
                                               int64_t own_bytes, int64_t input_bytes);
// The depthwise sequence of `op`, recorded in `a`; nothing for an operator that writes none.
void depthwise_write(ir::Operator& op, bool one_d, bool use_bias, const Geometry& g, lower::WeightStore& weights,
                     int64_t own_bytes, ir::RequestRecord& a);

// ---- TransposedConv2d: the weight [in, out, kh, kw] ----
// The request's weight shape [out, in, kh, kw] (OIHW, the flipped weight).
Shape transposed_request(const Shape& w);
// The expansion's fills and copies and the conv2d, recorded in `a`; nothing for an
// operator that writes none.
void transposed_write(ir::Operator& op, bool use_bias, const Geometry& g, lower::WeightStore& weights,
                      ir::RequestRecord& a);

}  // namespace npu::torch_ops::conv_hooks
