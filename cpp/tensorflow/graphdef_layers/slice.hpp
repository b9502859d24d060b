// Slicing, Slice and StridedSlice: the hook bodies over the IR operator and the fields its
// node and shape step give. A slice is a compile-time value when its data is known, a
// zero-copy view when it is one contiguous run of its data, and otherwise a chain of Copy
// requests, one per cut dimension, through a scratch buffer. Plain C++; bind_slice.cpp
// registers the classes.
#pragma once

#include <cstdint>
#include <optional>

#include "ir/operator.hpp"

namespace npu::ops {

// What the shape step settled, per data dimension: the first index, the end bound and the
// step; and the dimensions the slice cuts (changes the extent of, or steps through).
struct SliceFields {
    ir::Shape begin, end, stride, axis;
};

// A StridedSlice node's masks (none: unreadable), and its sliced shape before new axes are
// inserted and shrunk ones dropped.
struct StridedSliceMasks {
    std::optional<int64_t> begin_mask, end_mask, ellipsis_mask, new_axis_mask, shrink_axis_mask;
    ir::Shape no_shrink_new_shape;
};

// Elements that dimension x yields from begin towards end in steps of stride; an end
// already passed in the step's direction yields none. A dimension the lists do not reach
// and a step of 0 are refused, naming `op`.
int64_t strided_len(const ir::Operator& op, const ir::Shape& in_shape, const ir::Shape& b, const ir::Shape& e,
                    const ir::Shape& s, int64_t x);
// `value` with each negative entry counted from the end of the matching dimension of `shape`.
ir::Shape positive_index(const ir::Shape& value, const ir::Shape& shape);

// The shape steps: input 0 the data, the others the bounds (known at compile time). False
// while an input has no shape.
bool strided_slice_gen_shape(ir::Operator& op, SliceFields& f, StridedSliceMasks& m);
bool slice_gen_shape(ir::Operator& op, SliceFields& f);
// Refuses masks TensorFlow refuses together (an ellipsis with a new axis).
void check_strided_slice_masks(const ir::Operator& op, const StridedSliceMasks& m);
// The compile-time value, when every input is known: the elements at begin + i * stride.
void strided_slice_prepare_content(ir::Operator& op, const SliceFields& f, const StridedSliceMasks& m);
void slice_prepare_content(ir::Operator& op, const SliceFields& f);

// The scratch for the blocks between the cuts, and the chain of copies (stride 1 only);
// nothing for a slice that is a value or a view.
void slice_acquire_tmp_size(ir::Operator& op, const SliceFields& f);
void slice_write_op_cmd(ir::Operator& op, const SliceFields& f);

}  // namespace npu::ops
