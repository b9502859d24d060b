// Axis lists the host gives, checked as PyTorch's permute checks them, and the axis list that
// brings a per-axis attribute into the order of an input held channel last.
#pragma once

#include <optional>

#include "bind_operation_base.hpp"
#include "permute_axes.hpp"

namespace npu::torch_ops {

// `dims` as a permutation of the axes of `shape`, negative entries counted from the end. An
// axis list that PyTorch's permute refuses fails with PyTorch's own error.
permute::Axes permutation_for(py::handle dims, const Shape& shape);

// The same of a typed axis list; none (no layout) is refused as PyTorch refuses None.
permute::Axes permutation_for(const LayoutAxes& dims, const Shape& shape);

// `dims` as a permutation of as many axes as it has entries.
permute::Axes permutation_of(py::handle dims);
permute::Axes permutation_of(const LayoutAxes& dims);

// The layout a graph source holds as the host gives it in its attribute map
// (`transpose_dim`): None, or a sequence of integers; anything else is refused.
LayoutAxes host_layout_axes(const Operation& op);

// The compile-time value of `op` as a float tensor of its shape (the host's value, in the
// element order of that shape), and a result tensor as the flat float32 buffer a value is.
py::object value_tensor(Operation& op);
py::object flat_value(py::handle tensor);

// The one compile-time fold of the PyTorch families: when every input is known, the
// operator is too. It is marked prepared first (as the hooks' order has it), then its value
// is `evaluate()`, a tensor in the output's element order, kept flat; nothing happens while
// an input's value is unknown.
template <class Evaluate>
void fold_known(Operation& op, Evaluate evaluate) {
    for (Operation* in : op.inputs())
        if (!in->is_content_prepared()) return;
    op.update_prepared_info();
    op.set_value(flat_value(evaluate()));
}

// The inverse of the layout of `op`'s input, over the rank of the input's shape:
// axis i of the input's data is axis result[i] in the model's order.
py::list input_layout_permute_dims(Operation& op);

}  // namespace npu::torch_ops
