// What the MAC-array commands (fc, conv2d, deconv, ds_conv2d, transpose) share and can
// compute without the host: the array geometry, the column-unit rule, the format codes
// and the fixed-point rescale factors with their checks. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "mac_tiles.hpp"

namespace npu::instr::mac {

// The generator's MAC-array constants (copied from Config at import).
struct Geometry {
    int64_t row_unit;
    int64_t col_unit_16bit;
    int64_t col_unit_8bit;
};

// The column unit of the conv2d command: the 16-bit unit when any operand is "int16",
// the 8-bit unit when the weights are "int8" and no operand is "int16". The weight
// layout of the convolution uses the same rule, so its tiles match the command.
// Returns 0 when no unit applies.
int64_t conv_col_unit(const Geometry& g, const std::string& data_format, const std::string& weight_format,
                      const std::string& out_format);

// "int16" -> 0, "int8" -> 1; -1 for anything else.
int format_code(const std::string& format);

// The fixed-point rescale factors of a MAC-array command.
struct Rescale {
    int64_t k;
    int64_t scale_a_q;
    int64_t bias_k;
    int64_t scale_b_q;
};

struct ScaleRequest {
    const char* kind;  // command kind, for messages
    std::string data_format, weight_format, out_format;
    double data_scale, weight_scale, out_scale;
    bool out_zero_is_one;  // conv2d and deconv take an out_scale of 0 as 1
};

// q_bits 16 when the input or the output is "int16", else 8.
int q_bits(const std::string& data_format, const std::string& out_format);

// The output factor (k, scale_a_q) of data_scale x weight_scale / out_scale, with the
// weight scale divided by 256 for int8 weights under 16-bit data. Fails with an
// "[ERROR] " message naming the scales when one is zero, negative or not a number, or
// when the factor lies outside what k and scale_a_q can carry.
void encode_output(const ScaleRequest& r, Rescale& out);
// The bias factor (bias_k, scale_b_q) of bias_scale / out_scale, the bias scale divided
// by 256 when data and output are "int16" and the weights "int8". Same checks.
void encode_bias(const ScaleRequest& r, double bias_scale, Rescale& out);

// seq[i] of a request's shape, failing as a list index does when it is too short.
inline int64_t entry(const std::vector<int64_t>& seq, size_t i, const char* what) {
    if (i >= seq.size()) fail_index("list index out of range: " + std::string(what) + " has no entry " + std::to_string(i));
    return seq[i];
}

}  // namespace npu::instr::mac
