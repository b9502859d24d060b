// Tensor-shape operators that emit no command (Shape, and the aliases Reshape, Squeeze
// and ExpandDims) and Transpose: the hook bodies over the IR operator. Plain C++;
// bind_shape_ops.cpp registers the classes.
#pragma once

#include <optional>

#include "ir/operator.hpp"
#include "lowering/request_record.hpp"
#include "lowering/transpose.hpp"

namespace npu::ops {

// Shape: its input's shape as a compile-time value (empty until prepare_content).
bool shape_gen_shape(ir::Operator& op);
void shape_prepare_content(ir::Operator& op);

// The aliases keep their input's elements in order: each becomes a value view of its
// input (ir::make_view) and keeps a shape of its own. False while an input has no shape.
bool reshape_gen_shape(ir::Operator& op);
// `squeeze_dims` none: the node's attribute could not be read; empty: every dimension of 1.
bool squeeze_gen_shape(ir::Operator& op, const std::optional<ir::Shape>& squeeze_dims);
bool expand_dims_gen_shape(ir::Operator& op);
// The value is the input's, flat: written through to the operator it aliases.
void alias_prepare_content(ir::Operator& op);

// Transpose: a compile-time value, a view (only axes of size 1 move), a batch of matrix
// transposes, or height and width swapped under the channels (three commands).
bool transpose_gen_shape(ir::Operator& op, lower::TransposePlan& plan);
void transpose_prepare_content(ir::Operator& op);
void transpose_acquire_tmp_size(ir::Operator& op, const lower::TransposePlan& plan);
// The record keeps the last command's request.
void transpose_write_op_cmd(ir::Operator& op, const lower::TransposePlan& plan, lower::RequestRecord& request);

}  // namespace npu::ops
