// The bytes the MAC-array and activation commands of one typed request move, per address
// space: the count both the host entry (gen_op_cmd) and the lowering add up. Plain C++.
#pragma once

#include <vector>

#include "conv_cmd.hpp"
#include "copy_cmd.hpp"
#include "depthwise_cmd.hpp"
#include "element_wise_cmd.hpp"
#include "matmul_cmd.hpp"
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
// A pooling reads its whole input plane and writes one value per window.
Traffic of_pool(const PoolRequest& r);
// A fill writes its region; a copy reads its region and writes it (an unknown format
// counted as 2 bytes).
Traffic of_fill(const FillRequest& r);
Traffic of_copy(const copy::CopyRequest& r);
// The reduce commands of `words`, each read from its fields: its whole input block, and
// one value per position (across the values) or per row and value (across the positions).
Traffic of_reduce(const std::vector<uint32_t>& words);
// An fc reads its [M, K] data and its [K, N] weights at `weight_addr` and writes [M, N].
Traffic of_fc(const FcRequest& r);

}  // namespace npu::instr::traffic
