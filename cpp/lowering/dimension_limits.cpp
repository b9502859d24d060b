#include "dimension_limits.hpp"

#include <algorithm>

#include "commands/instr_gen/dimension_fields.hpp"
#include "commands/instr_gen/tables_mac.hpp"
#include "common/errors.hpp"
#include "common/hardware_limits.hpp"
#include "common/shape_math.hpp"

namespace npu::lower {

// A fully connected command's rows and columns are the layer's inputs and outputs per
// position; the tiles they make are held to their 8-bit counts where the layer is made,
// which keeps both within their 16-bit fields at any unit the settings take.
static_assert(limits::WEIGHT_ROW_TILES * limits::LARGEST_MAC_UNIT <=
              largest_in(instr::field_of(instr::tables::MATMUL, "w_total_row")));
static_assert(limits::WEIGHT_COL_TILES * limits::LARGEST_MAC_UNIT <=
              largest_in(instr::field_of(instr::tables::MATMUL, "w_total_col")));

void check_dimension(int64_t value, const instr::Field& field, const std::string& lead, const std::string& unit,
                     const char* engine, const std::string& way_round) {
    if (!instr::is_dimension_field(field))
        fail("[BUG] " + std::string(field.name) + " is held to its width but is no row of the dimension fields");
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

void check_map_rows(const instr::FieldTable& table, int64_t width, int64_t channels, int64_t window,
                    const char* engine, const char* split_what) {
    check_map_channels(table, channels, engine, split_what);
    const instr::Field& row_stride = instr::field_of(table, "in_wc_stride");
    const int64_t largest = largest_in(row_stride);
    // a part of the width is pooled on its own, so it holds whole windows; where not one
    // window of a row fits, the channels are split instead (each pooled on its own too)
    const int64_t whole = largest / std::max<int64_t>(channels, 1) / std::max<int64_t>(window, 1) * window;
    const std::string way_round =
        whole >= 1 ? "split " + std::string(split_what) + " along the width into parts of " + std::to_string(whole) +
                         " positions or fewer, each a whole number of its " + std::to_string(window) +
                         "-wide windows, and concatenate the results along the width"
                   : "split " + std::string(split_what) + " into parts of " +
                         std::to_string(largest / std::max<int64_t>(width, 1)) +
                         " channels or fewer and concatenate the results along the channels";
    check_dimension(checked_mul(width, channels), row_stride, "its input's rows hold",
                    "values (width " + std::to_string(width) + " x " + std::to_string(channels) + " channels)", engine,
                    way_round);
}

void check_reduced_rows(const instr::FieldTable& table, int64_t reduced, int64_t after, const char* engine) {
    check_map_channels(table, after, engine, "the input");
    const instr::Field& row_stride = instr::field_of(table, "in_wc_stride");
    // the values after the reduced axis are reduced each on its own: a part of them reduces
    // as the whole does
    check_dimension(checked_mul(reduced, after), row_stride, "its input's rows hold",
                    "values (" + std::to_string(reduced) + " along the reduced axis x " + std::to_string(after) +
                        " after it)",
                    engine,
                    "split the input into parts of " + std::to_string(largest_in(row_stride) / std::max<int64_t>(reduced, 1)) +
                        " values or fewer after the reduced axis, reduce each and concatenate the results");
}

}  // namespace npu::lower
