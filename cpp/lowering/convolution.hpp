// Lowering of the convolutions: conv2d, the depthwise sequence framed by transposes, the
// fused ReLU behind either, and their FLOPs. Plain C++.
#pragma once

#include "lowering.hpp"
#include "transpose.hpp"

namespace npu::lower {

// What a conv2d command reads: shapes in the order the command takes them (data NHWC,
// weights [kh, kw, in, out], out NHWC; merged shapes when the filter width folds into
// the channels) and the device addresses of data, weight stream and output.
struct Conv2dOperands {
    int64_t data_addr = 0, weight_addr = 0, out_addr = 0;
    Shape data_shape, weight_shape, out_shape;
    bool use_bias = false;  // the weight stream carries a bias row
};

// The geometry fields of the command: dilations, strides and paddings (height, width).
struct ConvWindow {
    int64_t dilation_height = 1, dilation_width = 1, stride_height = 1, stride_width = 1;
    int64_t pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
};

// One conv2d command (16-bit data, weights and output, scales 1).
void conv2d(CommandRun& run, const Conv2dOperands& c, const ConvWindow& w, const Settings& s);

// The most input channels one conv2d or fc command reads: its weight-row count is an 8-bit
// field (255 tiles of the MAC array's row unit, 16,320 of 64).
int64_t largest_weight_rows(const Settings& s);
// Refuses, naming `node`, a convolution or fully connected layer of more input channels
// (`inputs`: a layer's inputs per output) than one command reads, with the way round.
void check_weight_rows(const std::string& node, int64_t inputs, const Settings& s);
// The column unit of a conv2d command: its operands are 16-bit.
int64_t conv_col_unit(const Settings& s);
// Refuses, naming `node`, a convolution or fully connected layer of more output channels
// (`outputs`) than one command of column unit `col_unit` gives, with the way round.
void check_weight_cols(const std::string& node, int64_t outputs, int64_t col_unit);

// The depthwise sequence of a channels-last tensor: with several input channels the input
// is transposed into channel-planar order at `planar_addr`, the ds_conv2d command writes
// channel-planar at `result_addr` when anything follows it, and with several output
// channels in all the result is transposed back into `out_addr`.
struct DepthwiseOperands {
    int64_t data_addr = 0, weight_addr = 0, out_addr = 0;
    int64_t planar_addr = 0;  // the channel-planar copy of the input (several channels)
    int64_t result_addr = 0;  // the channel-planar result (several output channels)
    Shape in_shape, weight_shape, out_shape;  // NHWC, [kh, kw, C, M], NHWC
    bool use_bias = false;
};

// Where the ds_conv2d command of the sequence lies and what it reads and writes.
struct DepthwiseCommand {
    int64_t cmd_addr = 0, data_addr = 0, out_addr = 0;
};
DepthwiseCommand depthwise(CommandRun& run, const DepthwiseOperands& d, const ConvWindow& w, const Settings& s);

// The fused ReLU: one activation over the tensor at `addr`, in place.
void relu_in_place(CommandRun& run, int64_t addr, const Shape& shape);

}  // namespace npu::lower
