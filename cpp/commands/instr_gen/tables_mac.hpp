// Field tables of the MAC-array commands: fc, conv2d, deconv, ds_conv2d, transpose.
// Entries stand word by word, and within a word from the highest bit down.
#pragma once

#include "field_table.hpp"

namespace npu::instr::tables {

// The output address stands in word 4, right after the weight address, not in word 5 as in the
// 17-word op commands. Formats take one bit each here, against two there, so only codes 0 and 1
// fit. The weight matrix is given both whole, in 16-bit totals, and as tiles: 8-bit loop counts
// allow 255 tiles a direction, and the last row and column sizes describe the edge tiles.
inline constexpr Field MATMUL_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data_addr", 2, 31, 0},
    {"weight_addr", 3, 31, 0},
    {"out_addr", 4, 31, 0},
    {"w_total_row", 5, 31, 16}, {"w_total_col", 5, 15, 0},
    {"w_row_loop_num", 6, 31, 24}, {"w_col_loop_num", 6, 23, 16}, {"w_last_row", 6, 15, 8}, {"w_last_col", 6, 7, 0},
    {"batch", 7, 31, 24}, {"add_bias", 7, 23, 23}, {"k", 7, 15, 12}, {"bias_k", 7, 11, 8},
    {"data_format", 7, 2, 2}, {"weight_format", 7, 1, 1}, {"out_format", 7, 0, 0},
    {"scale_a_q", 8, 31, 16}, {"scale_b_q", 8, 15, 0},
};

// conv2d and deconv share one layout.
inline constexpr Field CONV2D_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data_addr", 2, 31, 0},
    {"weight_addr", 3, 31, 0},
    {"out_addr", 4, 31, 0},
    {"in_channel", 5, 31, 16}, {"out_channel", 5, 15, 0},
    {"w_row_loop_num", 6, 31, 24}, {"w_col_loop_num", 6, 23, 16}, {"w_last_row", 6, 15, 8}, {"w_last_col", 6, 7, 0},
    {"data_height", 7, 31, 16}, {"data_width", 7, 15, 0},
    {"batch", 8, 31, 24}, {"add_bias", 8, 23, 23},
    {"data_format", 8, 18, 18}, {"weight_format", 8, 17, 17}, {"out_format", 8, 16, 16},
    {"dilation_height", 8, 15, 12}, {"dilation_width", 8, 11, 8}, {"filter_height", 8, 7, 4}, {"filter_width", 8, 3, 0},
    {"stride_height", 9, 31, 28}, {"stride_width", 9, 27, 24}, {"k", 9, 23, 20}, {"bias_k", 9, 19, 16},
    {"padding_top", 9, 15, 12}, {"padding_bottom", 9, 11, 8}, {"padding_left", 9, 7, 4}, {"padding_right", 9, 3, 0},
    {"out_height", 10, 31, 16}, {"out_width", 10, 15, 0},
    {"scale_a_q", 11, 31, 16}, {"scale_b_q", 11, 15, 0},
};

// Several fields sit elsewhere than in conv2d, so neither table can pack the other's command. The
// address mode bits are 16 and 15, not 17 and 16. The paddings run in the opposite order, with top
// in the lowest bits: a top padding of 1 is 0x0001 in word 12 here, but 0x1000 in word 9 of
// conv2d. Input and output tiles have separate unit, last and stride sizes of 8 bits each.
inline constexpr Field DS_CONV2D_FIELDS[] = {
    {"next_addr_mode", 0, 16, 16}, {"addr_mode", 0, 15, 15}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data_addr", 2, 31, 0},
    {"weight_addr", 3, 31, 0},
    {"out_addr", 4, 31, 0},
    {"in_unit_height", 5, 31, 24}, {"in_unit_width", 5, 23, 16}, {"in_last_height", 5, 15, 8}, {"in_last_width", 5, 7, 0},
    {"out_unit_height", 6, 31, 24}, {"out_unit_width", 6, 23, 16}, {"out_last_height", 6, 15, 8},
    {"out_last_width", 6, 7, 0},
    {"in_stride_unit_height", 7, 31, 24}, {"in_stride_unit_width", 7, 23, 16}, {"out_stride_unit_height", 7, 15, 8},
    {"out_stride_unit_width", 7, 7, 0},
    {"in_height", 8, 31, 16}, {"in_width", 8, 15, 0},
    {"add_bias", 9, 31, 31}, {"data_format", 9, 26, 26}, {"weight_format", 9, 25, 25}, {"out_format", 9, 24, 24},
    {"batch", 9, 23, 16}, {"channel", 9, 15, 0},
    {"out_height", 10, 31, 16}, {"out_width", 10, 15, 0},
    {"k", 11, 31, 28}, {"bias_k", 11, 27, 24}, {"multi_channel", 11, 23, 16}, {"filter_height", 11, 15, 12},
    {"filter_width", 11, 11, 8}, {"stride_height", 11, 7, 4}, {"stride_width", 11, 3, 0},
    {"height_loop_num", 12, 31, 24}, {"width_loop_num", 12, 23, 16}, {"padding_right", 12, 15, 12},
    {"padding_left", 12, 11, 8}, {"padding_bottom", 12, 7, 4}, {"padding_top", 12, 3, 0},
    {"scale_a_q", 13, 31, 16}, {"scale_b_q", 13, 15, 0},
};

// With no weights, the output address moves up to word 3. The last field is in word 6, which gives
// the 7 words of TRANSPOSE_INS_NUM. Loop counts have 16 bits but the last tile sizes only 8, so a
// last tile holds at most 255 rows or columns.
inline constexpr Field TRANSPOSE_FIELDS[] = {
    {"next_addr_mode", 0, 16, 16}, {"addr_mode", 0, 15, 15}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data_addr", 2, 31, 0},
    {"out_addr", 3, 31, 0},
    {"row_loop_num", 4, 31, 16}, {"col_loop_num", 4, 15, 0},
    {"data_format", 5, 31, 31}, {"batch", 5, 23, 16}, {"last_row", 5, 15, 8}, {"last_col", 5, 7, 0},
    {"total_row", 6, 31, 16}, {"total_col", 6, 15, 0},
};

// Being constexpr, a table can serve as a template argument, as `mac::put_head<tables::TRANSPOSE>`
// does.
inline constexpr FieldTable MATMUL = make_table("MATMUL_CMD_LIST", MATMUL_FIELDS);
inline constexpr FieldTable CONV2D = make_table("CONV2D_CMD_LIST", CONV2D_FIELDS);
inline constexpr FieldTable DS_CONV2D = make_table("DS_CONV2D_CMD_LIST", DS_CONV2D_FIELDS);
// Built on the conv2d array, so an edit to CONV2D_FIELDS changes both commands; only the list name
// differs.
inline constexpr FieldTable DECONV = make_table("DECONV_CMD_LIST", CONV2D_FIELDS);
inline constexpr FieldTable TRANSPOSE = make_table("TRANSPOSE_CMD_LIST", TRANSPOSE_FIELDS);

}  // namespace npu::instr::tables
