// What the MAC-array commands (fc, conv2d, deconv, ds_conv2d, transpose) share: the
// array geometry, the weight tiling counts, the column-unit rule, the format codes,
// the presence of a bias and the fixed-point rescale factors with their checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/pyhost.hpp"
#include "field_table.hpp"
#include "mac_tiles.hpp"

namespace npu::instr::mac {

// The generator's MAC-array constants, read from the module (copied from Config at import).
struct Geometry {
    int64_t row_unit;
    int64_t col_unit_16bit;
    int64_t col_unit_8bit;
};
Geometry geometry();
// A module constant of the generator (TRANS_ROW_UNIT_16BIT, MAC_NUM, ...).
int64_t module_constant(const char* name);

// Config.DATA_COMPRESS_ENABLE, read at every call: true selects the 8-bit column unit.
bool data_compress_enabled();
int64_t col_unit_by_switch(const Geometry& g);

// The column unit of the conv2d command: the 16-bit unit when any operand is "int16",
// the 8-bit unit when the weights are "int8" and no operand is "int16". The weight
// layout of the convolution uses the same rule, so its tiles match the command.
// Returns 0 when no unit applies.
int64_t conv_col_unit(const Geometry& g, const std::string& data_format, const std::string& weight_format,
                      const std::string& out_format);

// Tiles of rows or columns: mac_tiles.hpp.

// "int16" -> 0, "int8" -> 1; -1 for anything else.
int format_code(const std::string& format);

// A bias is present when `bias_value` is given and holds at least one value. Commands
// and weight layouts both use this test, so a command adds a bias exactly when its
// laid-out weight stream carries one.
bool has_bias(py::handle bias_value);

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

// Packs `value` into field `name` of `table` in `words`.
void set(uint32_t* words, const FieldTable& table, std::string_view name, int64_t value);

// The head every MAC-array command starts with: `op_type`, both mode fields 0,
// `clr_cache` 1 and `next_cmd_addr` just past the command's `ins_num` words.
void put_head(uint32_t* words, const FieldTable& table, int64_t type_id, int64_t cmd_addr, int64_t ins_num);

// The rescale fields: `k`/`scale_a_q` always, `bias_k`/`scale_b_q` from the request's
// "bias_scale" when the command adds a bias (zero otherwise).
void put_rescale(uint32_t* words, const FieldTable& table, const ScaleRequest& scales, bool use_bias,
                 py::handle attrs);

// The host's list of a command's words.
py::list word_list(const uint32_t* words, size_t n);

// seq[i] of a request's shape, failing as a list index does when it is too short.
inline int64_t entry(const std::vector<int64_t>& seq, size_t i, const char* what) {
    if (i >= seq.size()) fail_index("list index out of range: " + std::string(what) + " has no entry " + std::to_string(i));
    return seq[i];
}

}  // namespace npu::instr::mac
