// The view operators' hook bodies over the IR operator (Reshape, Squeeze, UnSqueeze,
// Flatten): each gives its input's elements a new shape in their row-major order, so the
// output is a view of the input's memory at offset 0 and writes no command. The shapes
// follow PyTorch's rules and refusals for reshape, squeeze, unsqueeze and flatten; a
// constant input gives the view a value of its own until it is registered as a view.
// Plain C++; bind_ops_views.cpp and bind_ops_flatten.cpp register the classes and read the
// node's attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ir/operator.hpp"

namespace npu::torch_ops::views {

using ir::Shape;

// torch.reshape(x, target) of an `in`-shaped x: one entry of -1 takes what the others leave.
Shape reshaped(const Shape& in, const Shape& target);
// torch.squeeze(x, dims) (none: every dimension of 1 goes); a named dimension that is not 1 stays.
Shape squeezed(const Shape& in, const std::optional<std::vector<int64_t>>& dims);
// torch.unsqueeze(x, dim).
Shape unsqueezed(const Shape& in, int64_t dim);
// torch.flatten(x, start_dim, end_dim).
Shape flattened(const Shape& in, int64_t start_dim, int64_t end_dim);

// The shape step: the view's shape `out`, its size (elements in the compile's element size)
// and its layout, the model's order (a view reads its input in that order).
void set_shape(ir::Operator& op, const Shape& out);

// With input 0 known, the view is prepared with input 0's elements, in their order and
// element type, as a value of its own; nothing changes while an input is unknown.
void prepare_content(ir::Operator& op);

// The view of input 0's memory at offset 0 (its value, size and address are input 0's).
void set_ref_info(ir::Operator& op);

}  // namespace npu::torch_ops::views
