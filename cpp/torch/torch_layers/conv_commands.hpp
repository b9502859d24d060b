// The commands of the PyTorch convolutions, over the IR operator and its inputs: where the
// operator writes nothing (computed at compile time, or a view) nothing is written;
// otherwise its commands go through the lowering, each placed behind the one before from
// the operator's command address, and become the operator's. Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ir/operator.hpp"
#include "lowering/convolution.hpp"
#include "lowering/copy.hpp"
#include "lowering/data_move.hpp"

namespace npu::torch_ops::commands {

using Shape = std::vector<int64_t>;

// One conv2d command: data (merged or expanded shapes as the form reads them) and output
// channels last, the weight stream [kh, kw, in, out] at `weight_addr`. Gives what the
// command read, none when the operator writes nothing.
struct ConvCommand {
    lower::Conv2dOperands operands;
    lower::ConvWindow window;
    int64_t cmd_addr = 0;
};
std::optional<ConvCommand> conv2d(ir::Operator& op, ir::Operator& data, int64_t weight_addr, const Shape& data_shape,
                                  const Shape& weight_hwio, const Shape& out_shape, const lower::ConvWindow& window,
                                  bool use_bias);

// The depthwise sequence of channels-last `in` by the weight stream [kh, kw, C, M] over the
// buffers the lowering's plan sized (lowering/ops/conv.hpp: depthwise_buffers; `own_bytes`
// the output's own bytes): transpose into the output buffer, ds_conv2d into the scratch,
// transpose back, or the shorter forms of one channel. None when the operator writes nothing.
std::optional<lower::DepthwiseCommand> depthwise(ir::Operator& op, ir::Operator& data, int64_t weight_addr,
                                                 const Shape& in, const Shape& weight_hwcm, const Shape& out,
                                                 const lower::ConvWindow& window, bool use_bias, int64_t own_bytes);

// A transposed convolution of channels-last `in` [n, h, w, c] with strides (sh, sw) runs as
// a stride-1 convolution over the input spread out with stride - 1 zeros behind every
// element: zeros filled over each expanded buffer, then the input's runs copied to their
// places (through a width-expanded buffer A first when both strides exceed 1).
struct Expansion {
    std::vector<lower::FillForm> fills;    // in the order of the requests: fill, copy, fill, copy
    std::vector<lower::CopyForm> copies;
    Shape conv_data_shape;
    int64_t conv_data_addr = 0;
};
// The scratch bytes of the expanded buffers (0 for strides (1, 1)).
int64_t expansion_tmp_size(const Shape& in, int64_t sh, int64_t sw);
// The requests of the expansion from the input at `data_addr` into the scratch at `tmp_addr`
// (relative addresses); with strides (1, 1) none, and the convolution reads the input.
Expansion expansion(const Shape& in, int64_t sh, int64_t sw, int64_t data_addr, int64_t tmp_addr);

// The transposed convolution's commands: the expansion's fills and copies, then the conv2d
// of the expanded data with the flipped weights [kh, kw, in, out], stride 1 and padding
// kernel - 1 - padding. None when the operator writes nothing.
struct TransposedCommands {
    Expansion expansion;
    ConvCommand conv;
};
std::optional<TransposedCommands> transposed(ir::Operator& op, ir::Operator& data, int64_t weight_addr,
                                             const Shape& in, const Shape& weight_hwio, const Shape& out,
                                             const Shape& stride, const Shape& padding, const Shape& dilation,
                                             bool use_bias);

}  // namespace npu::torch_ops::commands
