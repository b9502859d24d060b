// The fc command (type 64) of a matrix multiply, and the copies that lay run-time weights
// out in tiles first. Plain C++ over typed requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_stream.hpp"
#include "copy_cmd.hpp"
#include "mac_params.hpp"

namespace npu::instr {

inline constexpr int FC_TYPE_ID = 64;
inline constexpr int FC_INS_NUM = 9;

// The weight rearrangement of run-time weights: whether copies are due and the bytes they
// write into the temporary buffer. gen_cmd and get_tmp_size both decide with this one rule.
struct WeightCopies {
    bool needed;
    int64_t element_size;
    int64_t tmp_bytes;
};

// Whether copies are due (the matrix exceeds one tile) and their temporary bytes; a weight
// format other than "int16" and "int8" fails with "[ERROR] weight_format %s not supported".
WeightCopies weight_copies(int64_t k, int64_t n, const std::string& weight_format, const mac::Geometry& g,
                           int64_t col_unit);

struct FcRequest {
    int64_t cmd_addr, data_addr, weight_addr, out_addr;
    bool use_bias = false;     // the laid-out weight stream carries a bias
    double bias_scale = 1.0;  // read only with a bias
    std::vector<int64_t> data_shape, weight_shape;
    std::string data_format, weight_format, out_format;
    double data_scale, weight_scale, out_scale;
};

// Appends the fc command of `r`: a format other than "int16" and "int8" fails with
// "[ERROR] <label> %s not supported".
void build_fc(CommandStream& out, const FcRequest& r, const mac::Geometry& g, int64_t col_unit);

// The commands of a run-time weight's product, in a stream of their own from `r.cmd_addr`:
// when `copies` are due, those that bring the weights at `r.weight_addr` into tile order at
// `tmp_addr` (cut and scaled by `p`), then the fc reading them there.
CommandStream run_time_fc(FcRequest r, int64_t tmp_addr, const WeightCopies& copies, const mac::Geometry& g,
                          int64_t col_unit, const copy::CopyParams& p);

// Appends the copies that rearrange the k x n weights at `in_addr` into tiles at `tmp_addr`.
void append_weight_copies(CommandStream& out, const FcRequest& r, int64_t in_addr, int64_t tmp_addr,
                          const mac::Geometry& g, int64_t col_unit, int64_t element_size, const copy::CopyParams& p);

}  // namespace npu::instr
