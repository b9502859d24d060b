// The Permute operator's hook bodies over the IR operator: its compile-time value (the
// input's elements in the permuted order, in their own element type) and the view a
// permute that moves no data makes of its input. Plain C++; bind_ops_layout.cpp registers
// the class and reads the axis list from the node's attributes.
#pragma once

#include "ir/operator.hpp"
#include "ir/value_state.hpp"
#include "torch/torch_layers/permute_axes.hpp"

namespace npu::torch_ops::permute {

// The elements of `value`, seen in `shape`, permuted by `perm` (normalized axes), flat in
// row-major order; the same element type and buffer kind. A value whose element count is
// not the shape's is refused.
ir::Bulk permuted_value(const ir::Bulk& value, const Shape& shape, const Axes& perm);

// With input 0 known: the operator is prepared and resident with a value of its own (not a
// view), input 0's value permuted by `perm`. Nothing changes while an input is unknown.
void prepare_content(ir::Operator& op, const Axes& perm);

// `op` becomes a zero-copy view of input 0 at offset 0 in `mode`, its chain registered in
// the operator's chain graph: the permutes that move no data and the view operators.
void view_of_input(ir::Operator& op, ir::RefMode mode);

// A permute that moves no data (`moves_none`) becomes a zero-copy view of input 0 at
// offset 0, its chain registered in the operator's chain graph; any other stays as it is.
void set_ref_info(ir::Operator& op, bool moves_none);

}  // namespace npu::torch_ops::permute
