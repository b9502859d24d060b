// Field tables of the 17-word op commands of copy, fill, reduce and pool.
// Entries stand word by word, and within a word from the highest bit down.
#pragma once

#include "field_table.hpp"

namespace npu::instr::tables {

// An entry is a name, a word index, and the highest and lowest bit of the field. Height 2, width 3
// and channel 4 make word 7 0x00200304, and the 12-bit height and width end at 4095, the 8-bit
// channel at 255. The two address mode bits are 16 and 15 here but 17 and 16 in the other three
// tables, so bit 16 changes meaning with the command.
inline constexpr Field COPY_FIELDS[] = {
    {"next_addr_mode", 0, 16, 16}, {"addr_mode", 0, 15, 15}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data_addr", 2, 31, 0},
    {"out_addr", 5, 31, 0},
    {"out_format", 6, 30, 29}, {"in_format", 6, 28, 27}, {"proc_type", 6, 3, 0},
    {"height", 7, 31, 20}, {"width", 7, 19, 8}, {"channel", 7, 7, 0},
    {"in_c_stride", 8, 31, 16}, {"out_c_stride", 8, 15, 0},
    {"in_wc_stride", 9, 23, 0},
    {"out_wc_stride", 10, 23, 0},
    {"out_scale", 13, 31, 0},
    {"in_scale", 14, 31, 0},
};

// Differs from the copy layout by `para` in the low half of word 11 and by having no scale fields
// in words 13 and 14.
inline constexpr Field FILL_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data_addr", 2, 31, 0},
    {"out_addr", 5, 31, 0},
    {"out_format", 6, 30, 29}, {"in_format", 6, 28, 27}, {"proc_type", 6, 3, 0},
    {"height", 7, 31, 20}, {"width", 7, 19, 8}, {"channel", 7, 7, 0},
    {"in_c_stride", 8, 31, 16}, {"out_c_stride", 8, 15, 0},
    {"in_wc_stride", 9, 23, 0},
    {"out_wc_stride", 10, 23, 0},
    {"para", 11, 15, 0},
};

// The fill layout plus both scales and two 2-bit selectors in word 6: mode 1 on axis 2 adds 1 << 9
// and 2 << 7, together 0x300.
inline constexpr Field REDUCE_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data_addr", 2, 31, 0},
    {"out_addr", 5, 31, 0},
    {"out_format", 6, 30, 29}, {"in_format", 6, 28, 27}, {"reduce_mode", 6, 10, 9}, {"reduce_axis", 6, 8, 7},
    {"proc_type", 6, 3, 0},
    {"height", 7, 31, 20}, {"width", 7, 19, 8}, {"channel", 7, 7, 0},
    {"in_c_stride", 8, 31, 16}, {"out_c_stride", 8, 15, 0},
    {"in_wc_stride", 9, 23, 0},
    {"out_wc_stride", 10, 23, 0},
    {"para", 11, 15, 0},
    {"out_scale", 13, 31, 0},
    {"in_scale", 14, 31, 0},
};

// The window shares word 11 with `para`, four bits a side, so a side ends at 15. A window 3 high
// and 2 wide sets 0x00320000 there.
inline constexpr Field POOL_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data_addr", 2, 31, 0},
    {"out_addr", 5, 31, 0},
    {"out_format", 6, 30, 29}, {"in_format", 6, 28, 27}, {"pool_mode", 6, 22, 22}, {"proc_type", 6, 3, 0},
    {"height", 7, 31, 20}, {"width", 7, 19, 8}, {"channel", 7, 7, 0},
    {"in_c_stride", 8, 31, 16}, {"out_c_stride", 8, 15, 0},
    {"in_wc_stride", 9, 23, 0},
    {"out_wc_stride", 10, 23, 0},
    {"pool_height", 11, 23, 20}, {"pool_width", 11, 19, 16}, {"para", 11, 15, 0},
    {"out_scale", 13, 31, 0},
    {"in_scale", 14, 31, 0},
};

// Pairs the fields with the command's list name; fields are then looked up by their name strings.
inline constexpr FieldTable COPY = make_table("COPY_CMD_LIST", COPY_FIELDS);
inline constexpr FieldTable FILL = make_table("FILL_CMD_LIST", FILL_FIELDS);
inline constexpr FieldTable REDUCE = make_table("REDUCE_CMD_LIST", REDUCE_FIELDS);
inline constexpr FieldTable POOL = make_table("POOL_CMD_LIST", POOL_FIELDS);

}  // namespace npu::instr::tables
