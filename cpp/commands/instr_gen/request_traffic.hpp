// The bytes the MAC-array and activation commands of one typed request move, per address
// space: the count both the host entry (gen_op_cmd) and the lowering add up. Plain C++.
#pragma once

#include "conv_cmd.hpp"
#include "depthwise_cmd.hpp"
#include "element_wise_cmd.hpp"
#include "op_kinds.hpp"
#include "traffic.hpp"
#include "transpose_cmd.hpp"

namespace npu::instr::traffic {

// A convolution reads its input and weights and writes its output, 2 bytes per element
// of 16-bit data and 1 byte of 8-bit data.
Traffic of_conv(const ConvRequest& r, bool deconv);
Traffic of_ds_conv2d(const DsRequest& r);
// A transpose reads and writes its matrices once.
Traffic of_transpose(const TransposeRequest& r);
Traffic of_active(const ActiveRequest& r);
// The element-wise forms read each input element for element (a channel request's
// vectors one element per channel) and write the output once; a squared difference
// also writes its difference to the temporary buffer and reads it twice.
Traffic of_scalar(const ScalarRequest& r);
Traffic of_element_wise(const ElementWiseRequest& r);
Traffic of_squared_difference(const SquaredDifferenceRequest& r);
Traffic of_channel(const ChannelRequest& r);

}  // namespace npu::instr::traffic
