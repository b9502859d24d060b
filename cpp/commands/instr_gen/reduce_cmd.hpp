// ReduceCmd: Sum, Mean, Max or Min along one axis. A request is classified by its shape
// and axis as a reduction of all elements, of each position's adjacent values (the
// channel) or across the positions of each row (the width), and becomes a chain of
// reduce op commands; where one command cannot reduce everything, partial results pass
// through a temporary buffer as fp16 values. Plain C++ over typed requests.
//
// The channel groups of the multi-pass reductions are laid out and counted in groups of
// 64 (the temporary sizes and the width offsets depend on it), so those reductions
// refuse a configured channel unit (`unit`) other than 64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_stream.hpp"

namespace npu::instr {

struct DimType {
    std::string name;  // "reduce_all", "reduce_channel" or "reduce_width"
    int64_t h, w, c;
};

struct ReduceRequest {
    int64_t cmd_addr, data_addr, out_addr, tmp_addr;
    std::string out_format, data_format;
    double out_scale, data_scale;
    int64_t mode;
    bool mean;
};

// The dimension type of a shape reduced along `axis`: "reduce_all", "reduce_channel" or
// "reduce_width", with the height, width and channel it is counted in.
DimType dim_type(const std::vector<int64_t>& shape, int64_t axis);
// The reduce_mode of a reduction type: "Sum" and "Mean" 0, "Max" 1, "Min" 2.
int64_t reduce_mode(const std::string& type);
// Temporary bytes of the partial results, by dimension type and output format.
int64_t all_tmp_size(int64_t c, const std::optional<std::string>& format);
int64_t channel_tmp_size(int64_t w, int64_t c, const std::optional<std::string>& format);
int64_t width_tmp_size(int64_t h, int64_t w);
int64_t tmp_size(const DimType& t, const std::optional<std::string>& format);

// The chains of the three dimension types.
CommandStream reduce_all(const ReduceRequest& r, int64_t channel, int64_t unit);
CommandStream reduce_channel(const ReduceRequest& r, int64_t width, int64_t channel, int64_t unit);
CommandStream reduce_width(const ReduceRequest& r, int64_t height, int64_t width, int64_t channel, int64_t unit);

}  // namespace npu::instr
