// The command fields that a model's dimensions reach as they stand: a feature map's sides,
// channels and row strides, a layer's inputs and outputs per position (and the counts of
// MAC-array tiles they make). Each of them is held to its width at the model's node before
// its command is written (lowering/dimension_limits.hpp, common/hardware_limits.hpp), in
// the user's words. The other fields hold what the compiler chooses: addresses, formats,
// modes, the sides of its own tiles and blocks (a copy's or an op command's plane, which
// the tiling splits to fit), or a window's side or stride, which the layer checks refuse
// before lowering. The suite drives every row past its field's width through a model.
#pragma once

#include <string_view>

#include "tables_data_move.hpp"
#include "tables_mac.hpp"
#include "tables_op.hpp"

namespace npu::instr {

struct DimensionField {
    const FieldTable* table;
    std::string_view field;
};

inline constexpr DimensionField DIMENSION_FIELDS[] = {
    {&tables::POOL, "height"},           {&tables::POOL, "width"},
    {&tables::POOL, "in_c_stride"},      {&tables::POOL, "in_wc_stride"},
    {&tables::REDUCE, "width"},          {&tables::REDUCE, "in_c_stride"},
    {&tables::REDUCE, "in_wc_stride"},   {&tables::TENSOR_VECTOR, "in_c_stride"},
    {&tables::BN, "in_c_stride"},        {&tables::CONV2D, "w_row_loop_num"},
    {&tables::CONV2D, "w_col_loop_num"}, {&tables::CONV2D, "data_height"},
    {&tables::CONV2D, "data_width"},     {&tables::CONV2D, "out_height"},
    {&tables::CONV2D, "out_width"},      {&tables::MATMUL, "w_row_loop_num"},
    {&tables::MATMUL, "w_col_loop_num"}, {&tables::MATMUL, "w_total_row"},
    {&tables::MATMUL, "w_total_col"},    {&tables::DS_CONV2D, "channel"},
    {&tables::TRANSPOSE, "total_row"},   {&tables::TRANSPOSE, "total_col"},
};

constexpr bool every_dimension_field_is_in_its_table() {
    for (const DimensionField& d : DIMENSION_FIELDS)
        if (!has_field(*d.table, d.field)) return false;
    return true;
}
static_assert(every_dimension_field_is_in_its_table(), "each row names a field of its table");

// Whether `f` is the entry of a row.
inline bool is_dimension_field(const Field& f) {
    for (const DimensionField& d : DIMENSION_FIELDS)
        if (&field_of(*d.table, d.field) == &f) return true;
    return false;
}

}  // namespace npu::instr
