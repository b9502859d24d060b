// What the MAC-array commands (fc, conv2d, deconv, ds_conv2d, transpose) share and can
// compute without the host: the array geometry, the column-unit rule, the format codes
// and the fixed-point rescale factors with their checks. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/data_formats.hpp"
#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "field_table.hpp"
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

// The head every MAC-array command starts with: `op_type`, both mode fields 0,
// `clr_cache` 1 and `next_cmd_addr` just past the command's `ins_num` words.
template <const FieldTable& T>
void put_head(uint32_t* w, int64_t type_id, int64_t cmd_addr, int64_t ins_num) {
    pack(w, NPU_FIELD(T, "op_type"), type_id);
    pack(w, NPU_FIELD(T, "next_addr_mode"), 0);
    pack(w, NPU_FIELD(T, "addr_mode"), 0);
    pack(w, NPU_FIELD(T, "clr_cache"), 1);
    pack(w, NPU_FIELD(T, "next_cmd_addr"), checked_add(cmd_addr, ins_num * UINT_SIZE));
}

// The three format codes of data, weights and output; a format other than "int16" and
// "int8" fails with "<prefix> <label> <name> not supported", the label the kind's own.
struct FormatLabels {
    const char* prefix;     // "[BUG]" or "[ERROR]"
    const char* labels[3];  // for data, weights, output
};
inline constexpr FormatLabels BUG_FORMATS = {"[BUG]", {"data_format", "weight_format", "out_format"}};

template <const FieldTable& T>
void put_formats(uint32_t* w, const std::string& data, const std::string& weight, const std::string& out,
                 const FormatLabels& labels = BUG_FORMATS) {
    const std::string* names[3] = {&data, &weight, &out};
    const Field* fields[3] = {&NPU_FIELD(T, "data_format"), &NPU_FIELD(T, "weight_format"), &NPU_FIELD(T, "out_format")};
    for (int i = 0; i < 3; ++i) {
        const int code = format_code(*names[i]);
        if (code < 0) fail(std::string(labels.prefix) + " " + labels.labels[i] + " " + *names[i] + " not supported");
        pack(w, *fields[i], code);
    }
}

// The rescale fields: `k`/`scale_a_q` always, `bias_k`/`scale_b_q` (0 without a bias).
template <const FieldTable& T>
void put_rescale(uint32_t* w, const Rescale& q) {
    pack(w, NPU_FIELD(T, "k"), q.k);
    pack(w, NPU_FIELD(T, "scale_a_q"), q.scale_a_q);
    pack(w, NPU_FIELD(T, "bias_k"), q.bias_k);
    pack(w, NPU_FIELD(T, "scale_b_q"), q.scale_b_q);
}

}  // namespace npu::instr::mac
