// What the element-wise operator families (activations, one-input math, power and the
// arithmetic) share on the host: the output that keeps its input's shape, the fold of an
// operator whose inputs are all known (PyTorch's own function on their values), and the
// geometry the commands read.
#pragma once

#include <functional>
#include <vector>

#include "lowering/compile_context.hpp"
#include "lowering/lowering.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "eltwise_hooks.hpp"

namespace npu::torch_ops::eltwise_host {

// An element-wise function keeps its input's shape: the output takes it (the size in the
// configured element size) and the input's layout permutation.
inline void keep_input_shape(Operation& op) {
    keep_input_dims(op);
    follow_input_layout(op, 0);
}

// The inputs' values as PyTorch tensors in their shapes.
using Fold = std::function<py::object(const std::vector<py::object>&)>;

// When every input is known while compiling, the operator is too: it is marked prepared
// (first, as the hooks' order has it), then `fn` computes its value from the inputs'
// tensors; the value is kept flat, with its fp16 form and size.
inline void fold_when_known(Operation& op, const Fold& fn) {
    if (op.inputs().empty()) input_at(op, 0);  // an operator without its input is refused, by name
    for (Operation* in : op.inputs())
        if (!in->is_content_prepared()) return;
    op.update_prepared_info();
    py::module_ torch = import("torch");
    std::vector<py::object> tensors;
    for (Operation* in : op.inputs())
        tensors.push_back(torch.attr("tensor")(in->value()).attr("contiguous")().attr("view")(to_list(in->held_dims())));
    op.set_value(fn(tensors).attr("contiguous")().attr("view")(-1).attr("numpy")());
}

// A one-input fold through a PyTorch function of the tensor alone.
inline Fold with_function(py::object fn) {
    return [fn](const std::vector<py::object>& t) { return fn(t[0]); };
}

inline py::object torch_function(const char* name) { return import("torch").attr(name); }
inline py::object functional(const char* name) { return import("torch").attr("nn").attr("functional").attr(name); }

}  // namespace npu::torch_ops::eltwise_host
