// The slicing operators' hook bodies over the IR operator: FusedSlice (a run of indices on
// any number of dimensions) and Select (one index of one dimension, the dimension dropped).
// Both are planned by the lowering's slice plan (lowering/ops/slice.hpp), the one
// TensorFlow's Slice and StridedSlice use: a view of the input where the kept elements are
// one contiguous run of it, otherwise one Copy per cut dimension. Plain C++;
// bind_ops_slice.cpp registers the classes and reads and writes their attributes.
#pragma once

#include <cstdint>
#include <optional>

#include "ir/operator.hpp"
#include "torch/torch_layers/held_layout.hpp"

namespace npu::torch_ops::slicing {

using ir::Shape;

// The indices dimension `x` keeps from begin[x] to end[x]: their difference, with
// `dim_length` added once when it is negative.
int64_t get_slice_length(int64_t dim_length, const Shape& begin, const Shape& end, int64_t x);
// `value` with every negative entry v at position i replaced by shape[i] + v (once, unclamped).
Shape transform_to_positive_index(const Shape& value, const Shape& shape);

// A FusedSlice's bounds, one per input dimension ("start", "end"), and the dimensions it
// cuts ("_axis").
struct SliceBounds {
    Shape start, end, axis;
};

// The bounds brought into the input's held order (`permute_dims`, given when the input is
// held "NS": entry i names the model dimension held at i) and made non-negative; the output
// shape end - start, its bytes, and the cut dimensions.
void fused_slice_gen_shape(ir::Operator& op, SliceBounds& b, const std::optional<Shape>& permute_dims);
// A view of the input when the kept elements are one contiguous run of it.
void fused_slice_set_ref_info(ir::Operator& op, const SliceBounds& b);
// The scratch of the copy chain: every cut's result but the last.
void fused_slice_acquire_tmp_size(ir::Operator& op, const SliceBounds& b);
// One Copy per cut dimension, through the scratch; nothing for a view or a value.
void fused_slice_write_op_cmd(ir::Operator& op, const SliceBounds& b);

// A Select's dimension (a position of the input's held shape once the shape step ran; for
// an input in the model's order it may count from the end) and its index (non-negative
// once the shape step ran); the output with the selected dimension kept at 1.
struct SelectFields {
    int64_t dim = 0, index = 0;
    Shape keep_dim_shape;
};

// `ns_layout`: the input's layout when it is held "NS" (the selected model dimension is
// mapped to its held position). Sets the output shape (the input's without the dimension),
// its bytes and the keep-dimension shape; an index or a dimension outside the input is
// refused as PyTorch refuses it.
void select_gen_shape(ir::Operator& op, SelectFields& f, const LayoutAxes& ns_layout);
// The output's layout once held dimension `dim` of an "NS" input of `rank` dimensions is
// dropped: [2, 0, 1], [0, 2, 1], [0, 2, 1], [0, 1, 2] for four, [1, 0], [0, 1], [0, 1] for
// three, none for any other rank.
LayoutAxes select_transpose_dim(size_t rank, int64_t dim);
// With the input known: the selected elements, as float32 values of the operator's own.
void select_prepare_content(ir::Operator& op, const SelectFields& f);
// A view of the input when only dimensions of one element lie before the selected one.
void select_set_ref_info(ir::Operator& op, const SelectFields& f);
// One Copy of the selected rows; nothing for a view or a value.
void select_write_op_cmd(ir::Operator& op, const SelectFields& f);

}  // namespace npu::torch_ops::slicing
