// The conv2d (type 65) and deconv (type 68) commands: one 12-word command per request,
// from a typed request. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_stream.hpp"
#include "mac_params.hpp"

namespace npu::instr {

inline constexpr int CONV2D_TYPE_ID = 65;
inline constexpr int DECONV_TYPE_ID = 68;
inline constexpr int CONV_INS_NUM = 12;

struct ConvRequest {
    int64_t cmd_addr = 0, data_addr = 0, weight_addr = 0, out_addr = 0;
    bool use_bias = false;    // the laid-out weight stream carries a bias
    double bias_scale = 1.0;  // read only with a bias
    std::vector<int64_t> data_shape, weight_shape, out_shape;
    std::string data_format, weight_format, out_format;
    int64_t geometry[8] = {};  // dilation h/w, stride h/w, padding top/bottom/left/right
    double data_scale = 1.0, weight_scale = 1.0, out_scale = 1.0;
};

// Appends the command of `r`. The conv2d column unit follows the formats
// (mac::conv_col_unit); the deconv one the compression switch (`compress`: the 8-bit unit).
void build_conv(CommandStream& out, const ConvRequest& r, bool deconv, const mac::Geometry& g, bool compress);

}  // namespace npu::instr
