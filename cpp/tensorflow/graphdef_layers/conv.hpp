// Convolutions, Conv2D and DepthwiseConv2dNative (with their fused bias and bias-ReLU
// forms): the hook bodies over the IR operator and the convolution fields its node gives.
// Plain C++; bind_conv.cpp registers the classes.
#pragma once

#include <cstdint>
#include <string>

#include "ir/operator.hpp"
#include "lowering/lowering.hpp"
#include "lowering/request_record.hpp"
#include "lowering/weight_request.hpp"

namespace npu::ops {

// The node's padding, strides, dilations and data format, the zero rows and columns the
// shape step found, and what it decided: whether the filter width folds into the channels,
// and the output bytes it gave (the depthwise sizing reads them, so a second sizing finds
// the same value after the output region has been enlarged).
struct ConvolutionFields : ir::ConvFields {
    std::string data_format;
    bool merge_width_channel = false;
    int64_t out_bytes = 0;
};

// The shape steps: the output's shape, size and description, and the command the
// convolution runs on (`cmd_op`: a Conv2D of one input channel without padding runs on
// the depthwise engine); false while an input has no shape.
bool conv2d_gen_shape(ir::Operator& op, ConvolutionFields& f);
bool ds_conv2d_gen_shape(ir::Operator& op, ConvolutionFields& f);
// A convolution runs on the NPU: a convolution of constants is refused.
void conv_prepare_content(const ir::Operator& op);

// The filter (input 1) laid out for the command, with the bias (input 2) when
// `has_biasadd`, by the lowering's weight layout over `weights`; the request (shapes,
// layout tag, compression) recorded in `request`.
void conv2d_update_weights(ir::Operator& op, const ConvolutionFields& f, bool has_biasadd, lower::WeightStore& weights,
                           lower::RequestRecord& request);
void ds_conv2d_update_weights(ir::Operator& op, bool has_biasadd, lower::WeightStore& weights,
                              lower::RequestRecord& request);

// The scratch: the depthwise engine writes a multi-channel result channel-planar.
int64_t ds_tmp_size(ir::Operator& weight_op, ir::Operator& out_op);
void conv2d_acquire_tmp_size(ir::Operator& op);
void ds_conv2d_acquire_tmp_size(ir::Operator& op, const ConvolutionFields& f);

// The commands: a Conv2D's conv2d command (or its depthwise sequence), recorded in `request`.
void conv2d_lower(lower::CommandRun& run, ir::Operator& op, const ConvolutionFields& f, bool has_biasadd,
                  lower::WeightStore& weights, const lower::Settings& settings, lower::RequestRecord& request);
// The depthwise sequence: the input transposed into channel-planar order when it has
// several channels, the depthwise command, and the result transposed back to NHWC when it
// has several channels. Each command's address follows the words before it.
void ds_lower(lower::CommandRun& run, ir::Operator& data_op, ir::Operator& weight_op, ir::Operator& out_op,
              const ConvolutionFields& f, bool has_biasadd, lower::WeightStore& weights,
              const lower::Settings& settings, lower::RequestRecord& request);
// The operator's whole run: the convolution, and with `relu` one activation over the
// result in place behind it.
void conv_write_op_cmd(ir::Operator& op, const ConvolutionFields& f, bool depthwise, bool has_biasadd, bool relu,
                       lower::WeightStore& weights, lower::RequestRecord& request);

int64_t conv_weights_num(ir::Operator& op, bool has_biasadd);
int64_t conv_flops(ir::Operator& op, const ConvolutionFields& f, bool depthwise, bool has_biasadd);

}  // namespace npu::ops
