// Axis lists the host gives, checked as PyTorch's permute checks them, and the axis list that
// brings a per-axis attribute into the order of an input held channel last.
#pragma once

#include "operation.hpp"
#include "permute_axes.hpp"

namespace npu::torch_ops {

// `dims` as a permutation of the axes of `shape`, negative entries counted from the end. An
// axis list that PyTorch's permute refuses fails with PyTorch's own error.
permute::Axes permutation_for(py::handle dims, const Shape& shape);

// `dims` as a permutation of as many axes as it has entries.
permute::Axes permutation_of(py::handle dims);

// The inverse of the `transpose_dim` of `op`'s input, over the rank of the input's shape:
// axis i of the input's data is axis result[i] in the model's order.
py::list input_layout_permute_dims(Operation& op);

}  // namespace npu::torch_ops
