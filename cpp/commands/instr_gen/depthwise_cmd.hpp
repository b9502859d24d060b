// The ds_conv2d command (type 66): one 14-word command per request, with the height and
// width unit tiling of the padded input. Plain C++ over a typed request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_stream.hpp"
#include "common/depthwise_tiling.hpp"
#include "mac_params.hpp"

namespace npu::instr {

inline constexpr int DS_CONV2D_TYPE_ID = 66;
inline constexpr int DS_CONV2D_INS_NUM = 14;

struct DsRequest {
    int64_t cmd_addr = 0, data_addr = 0, weight_addr = 0, out_addr = 0;
    bool use_bias = false;  // the weight stream carries each channel's bias
    double bias_scale = 1.0;
    int64_t batch = 0, channel = 0, data_height = 0, data_width = 0;  // channel-first data shape
    int64_t out_batch = 0, out_channel = 0, out_height = 0, out_width = 0;  // out_batch: counted, not written
    std::vector<int64_t> weight_shape;  // [kh, kw, C, M]
    int64_t stride_height = 1, stride_width = 1;
    int64_t padding_top = 0, padding_bottom = 0, padding_left = 0, padding_right = 0;
    std::string data_format, weight_format, out_format;
    double data_scale = 1.0, weight_scale = 1.0, out_scale = 1.0;
};

// Appends the command of `r`: "[ERROR] multi_channel %d not supported" above 255 before
// any field is written; one column runs as one row.
void build_ds_conv2d(CommandStream& out, const DsRequest& r, int64_t row_unit, int64_t col_unit, int64_t mac_num);

}  // namespace npu::instr
