// Field tables of the 17-word op commands of arithmetic, activation and batch norm.
// Entries stand word by word, and within a word from the highest bit down.
#pragma once

#include "field_table.hpp"

namespace npu::instr::tables {

// Two inputs, each with its own address, cache bit, format and scale, numbered 0 and 1. They share
// one set of sizes and input strides, as no field gives the second input its own. The input
// addresses fill words 2 and 3, and word 4 has no field.
inline constexpr Field ELEMENT_WISE_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"clr_cache1", 0, 9, 9}, {"clr_cache0", 0, 8, 8},
    {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data0_addr", 2, 31, 0},
    {"data1_addr", 3, 31, 0},
    {"out_addr", 5, 31, 0},
    {"out_format", 6, 30, 29}, {"in0_format", 6, 28, 27}, {"in1_format", 6, 26, 25},
    {"tensor_tensor_proc_mode", 6, 14, 13}, {"proc_type", 6, 3, 0},
    {"height", 7, 31, 20}, {"width", 7, 19, 8}, {"channel", 7, 7, 0},
    {"in_c_stride", 8, 31, 16}, {"out_c_stride", 8, 15, 0},
    {"in_wc_stride", 9, 23, 0},
    {"out_wc_stride", 10, 23, 0},
    {"out_scale", 13, 31, 0},
    {"in0_scale", 14, 31, 0},
    {"in1_scale", 15, 31, 0},
};

// With a single input the names carry no digit: it is `data_addr` and `in_scale` here, not
// `data0_addr` and `in0_scale`, which matters because fields are looked up by name. The
// scalar-side `para` takes the low 16 bits of word 11.
inline constexpr Field TENSOR_SCALAR_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data_addr", 2, 31, 0},
    {"out_addr", 5, 31, 0},
    {"out_format", 6, 30, 29}, {"in_format", 6, 28, 27}, {"tensor_proc_mode", 6, 18, 15}, {"proc_type", 6, 3, 0},
    {"height", 7, 31, 20}, {"width", 7, 19, 8}, {"channel", 7, 7, 0},
    {"in_c_stride", 8, 31, 16}, {"out_c_stride", 8, 15, 0},
    {"in_wc_stride", 9, 23, 0},
    {"out_wc_stride", 10, 23, 0},
    {"para", 11, 15, 0},
    {"out_scale", 13, 31, 0},
    {"in_scale", 14, 31, 0},
};

// Matches ELEMENT_WISE_FIELDS except for the mode in word 6, which has another name and lies two
// bits lower. Mode 2 is 0x1000 here and 0x4000 there, so packing with the wrong table sets the
// other kind's mode bits.
inline constexpr Field TENSOR_VECTOR_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"clr_cache1", 0, 9, 9}, {"clr_cache0", 0, 8, 8},
    {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data0_addr", 2, 31, 0},
    {"data1_addr", 3, 31, 0},
    {"out_addr", 5, 31, 0},
    {"out_format", 6, 30, 29}, {"in0_format", 6, 28, 27}, {"in1_format", 6, 26, 25},
    {"tensor_vector_proc_mode", 6, 12, 11}, {"proc_type", 6, 3, 0},
    {"height", 7, 31, 20}, {"width", 7, 19, 8}, {"channel", 7, 7, 0},
    {"in_c_stride", 8, 31, 16}, {"out_c_stride", 8, 15, 0},
    {"in_wc_stride", 9, 23, 0},
    {"out_wc_stride", 10, 23, 0},
    {"out_scale", 13, 31, 0},
    {"in0_scale", 14, 31, 0},
    {"in1_scale", 15, 31, 0},
};

// The scalar-first kind: the tensor-with-tensor layout plus `para`.
inline constexpr Field TENSOR_TENSOR_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"clr_cache1", 0, 9, 9}, {"clr_cache0", 0, 8, 8},
    {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data0_addr", 2, 31, 0},
    {"data1_addr", 3, 31, 0},
    {"out_addr", 5, 31, 0},
    {"out_format", 6, 30, 29}, {"in0_format", 6, 28, 27}, {"in1_format", 6, 26, 25},
    {"tensor_tensor_proc_mode", 6, 14, 13}, {"proc_type", 6, 3, 0},
    {"height", 7, 31, 20}, {"width", 7, 19, 8}, {"channel", 7, 7, 0},
    {"in_c_stride", 8, 31, 16}, {"out_c_stride", 8, 15, 0},
    {"in_wc_stride", 9, 23, 0},
    {"out_wc_stride", 10, 23, 0},
    {"para", 11, 15, 0},
    {"out_scale", 13, 31, 0},
    {"in0_scale", 14, 31, 0},
    {"in1_scale", 15, 31, 0},
};

// The mode lies directly above `proc_type`: mode 2 with `proc_type` 1 gives 0x21 in the low bits
// of word 6. Three 16-bit parameters are spread over words 11 and 12, with `para2` in the high
// half of word 12 and `para3` in the low half. `relu_max_value` has four bits, so it ends at 15.
inline constexpr Field ACTIVE_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"clr_cache1", 0, 9, 9}, {"clr_cache0", 0, 8, 8},
    {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data0_addr", 2, 31, 0},
    {"data1_addr", 3, 31, 0},
    {"out_addr", 5, 31, 0},
    {"out_format", 6, 30, 29}, {"in0_format", 6, 28, 27}, {"in1_format", 6, 26, 25},
    {"active_mode", 6, 6, 4}, {"proc_type", 6, 3, 0},
    {"height", 7, 31, 20}, {"width", 7, 19, 8}, {"channel", 7, 7, 0},
    {"in_c_stride", 8, 31, 16}, {"out_c_stride", 8, 15, 0},
    {"in_wc_stride", 9, 23, 0},
    {"out_wc_stride", 10, 23, 0},
    {"relu_max_value", 11, 27, 24}, {"para", 11, 15, 0},
    {"para2", 12, 31, 16}, {"para3", 12, 15, 0},
    {"out_scale", 13, 31, 0},
    {"in0_scale", 14, 31, 0},
    {"in1_scale", 15, 31, 0},
};

// The third input takes word 4 for its address, bits 24 to 23 of word 6 for its format and word 16
// for its scale, the last of the 17 words. There is no third cache bit. This is the one table here
// with the address mode bits at 16 and 15; the others have them at 17 and 16.
inline constexpr Field BN_FIELDS[] = {
    {"next_addr_mode", 0, 16, 16}, {"addr_mode", 0, 15, 15}, {"clr_cache1", 0, 9, 9}, {"clr_cache0", 0, 8, 8},
    {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"data0_addr", 2, 31, 0},
    {"data1_addr", 3, 31, 0},
    {"data2_addr", 4, 31, 0},
    {"out_addr", 5, 31, 0},
    {"out_format", 6, 30, 29}, {"in0_format", 6, 28, 27}, {"in1_format", 6, 26, 25}, {"in2_format", 6, 24, 23},
    {"proc_type", 6, 3, 0},
    {"height", 7, 31, 20}, {"width", 7, 19, 8}, {"channel", 7, 7, 0},
    {"in_c_stride", 8, 31, 16}, {"out_c_stride", 8, 15, 0},
    {"in_wc_stride", 9, 23, 0},
    {"out_wc_stride", 10, 23, 0},
    {"out_scale", 13, 31, 0},
    {"in0_scale", 14, 31, 0},
    {"in1_scale", 15, 31, 0},
    {"in2_scale", 16, 31, 0},
};

// Its mode field is named `tensor_tensor_proc_mode`, the same name and bits as in TENSOR_TENSOR;
// `para` is the only field that sets the two apart.
inline constexpr FieldTable ELEMENT_WISE = make_table("ELEMENT_WISE_CMD_LIST", ELEMENT_WISE_FIELDS);
inline constexpr FieldTable TENSOR_SCALAR = make_table("TENSOR_SCALAR_CMD_LIST", TENSOR_SCALAR_FIELDS);
inline constexpr FieldTable TENSOR_VECTOR = make_table("TENSOR_VECTOR_CMD_LIST", TENSOR_VECTOR_FIELDS);
inline constexpr FieldTable TENSOR_TENSOR = make_table("TENSOR_TENSOR_CMD_LIST", TENSOR_TENSOR_FIELDS);
inline constexpr FieldTable ACTIVE = make_table("ACTIVE_CMD_LIST", ACTIVE_FIELDS);
inline constexpr FieldTable BN = make_table("BN_CMD_LIST", BN_FIELDS);

}  // namespace npu::instr::tables
