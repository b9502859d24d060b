#include "dimension_limits.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::lower {

void check_dimension(int64_t value, const instr::Field& field, const std::string& lead, const std::string& unit,
                     const char* engine, const std::string& way_round) {
    const int64_t largest = largest_in(field);
    if (value <= largest) return;
    // words that name no node: the operator's name and kind are put before them
    fail_value(lead + " " + std::to_string(value) + " " + unit + ", where " + engine + " take " +
               std::to_string(largest) + " at most: " + way_round);
}

void check_map_channels(const instr::FieldTable& table, int64_t channels, const char* engine, const char* split_what) {
    const instr::Field& channel_stride = instr::field_of(table, "in_c_stride");
    check_dimension(channels, channel_stride, "its input has", "channels", engine,
                    std::string("split ") + split_what + " into parts of " + std::to_string(largest_in(channel_stride)) +
                        " channels or fewer and concatenate the results along the channels");
}

void check_map_rows(const instr::FieldTable& table, int64_t width, int64_t channels, const char* engine,
                    const char* split_what) {
    check_map_channels(table, channels, engine, split_what);
    const instr::Field& row_stride = instr::field_of(table, "in_wc_stride");
    check_dimension(checked_mul(width, channels), row_stride, "its input's rows hold",
                    "values (width " + std::to_string(width) + " x " + std::to_string(channels) + " channels)", engine,
                    std::string("split ") + split_what + " into parts of " +
                        std::to_string(largest_in(row_stride) / std::max<int64_t>(channels, 1)) +
                        " positions of the width or fewer and concatenate the results along the width");
}

}  // namespace npu::lower
