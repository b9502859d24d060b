// Field tables of the 17-word type-conversion op commands. fp16 to fp32 has its own
// table; the four conversions from or to fp32 share the scaled layout; the four
// between fp16 and the integer formats share the copy-routed layout.
#pragma once

#include "field_table.hpp"

namespace npu::instr::tables {

// Each row gives a name, the word it sits in, and its highest and lowest bit. Height and width
// have 12 bits (at most 4095) and channel 8 (at most 255). This layout has no scale fields, and
// its two address-mode bits sit one lower than in the other layouts.
inline constexpr Field FP16TOFP32_FIELDS[] = {
    {"next_addr_mode", 0, 16, 16}, {"addr_mode", 0, 15, 15}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data_addr", 2, 31, 0},
    {"out_addr", 5, 31, 0},
    {"format_proc_mode", 6, 19, 19}, {"proc_type", 6, 3, 0},
    {"height", 7, 31, 20}, {"width", 7, 19, 8}, {"channel", 7, 7, 0},
    {"in_c_stride", 8, 31, 16}, {"out_c_stride", 8, 15, 0},
    {"in_wc_stride", 9, 23, 0},
    {"out_wc_stride", 10, 23, 0},
};

// Differs from the table above in three ways: the address-mode bits move up to 17 and 16,
// format_proc_mode widens from one bit to three, and words 13 and 14 carry the scales.
inline constexpr Field SCALED_CONVERSION_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data_addr", 2, 31, 0},
    {"out_addr", 5, 31, 0},
    {"format_proc_mode", 6, 21, 19}, {"proc_type", 6, 3, 0},
    {"height", 7, 31, 20}, {"width", 7, 19, 8}, {"channel", 7, 7, 0},
    {"in_c_stride", 8, 31, 16}, {"out_c_stride", 8, 15, 0},
    {"in_wc_stride", 9, 23, 0},
    {"out_wc_stride", 10, 23, 0},
    {"out_scale", 13, 31, 0},
    {"in_scale", 14, 31, 0},
};

// Names the two element formats directly, in two bits each, where the scaled layout has
// format_proc_mode; the other rows are the same.
inline constexpr Field COPY_ROUTED_CONVERSION_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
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

inline constexpr FieldTable FP16TOFP32 = make_table("FP16TOFP32_CMD_LIST", FP16TOFP32_FIELDS);
// Four tables share one array, so a changed row affects all four conversions.
inline constexpr FieldTable FP32TOINT16 = make_table("FP32TOINT16_CMD_LIST", SCALED_CONVERSION_FIELDS);
inline constexpr FieldTable FP32TOINT8 = make_table("FP32TOINT8_CMD_LIST", SCALED_CONVERSION_FIELDS);
inline constexpr FieldTable INT16TOFP32 = make_table("INT16TOFP32_CMD_LIST", SCALED_CONVERSION_FIELDS);
inline constexpr FieldTable INT8TOFP32 = make_table("INT8TOFP32_CMD_LIST", SCALED_CONVERSION_FIELDS);
inline constexpr FieldTable FP16TOINT16 = make_table("FP16TOINT16_CMD_LIST", COPY_ROUTED_CONVERSION_FIELDS);
inline constexpr FieldTable FP16TOINT8 = make_table("FP16TOINT8_CMD_LIST", COPY_ROUTED_CONVERSION_FIELDS);
// The name strings of this table and the next are in mixed case, unlike the others.
inline constexpr FieldTable INT16TOFP16 = make_table("Int16TOFp16_CMD_LIST", COPY_ROUTED_CONVERSION_FIELDS);
inline constexpr FieldTable INT8TOFP16 = make_table("Int8TOFp16_CMD_LIST", COPY_ROUTED_CONVERSION_FIELDS);

}  // namespace npu::instr::tables
