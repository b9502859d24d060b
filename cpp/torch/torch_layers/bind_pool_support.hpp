// What the pooling, reduction and upsampling operators share on the host side: a constant
// input evaluated by PyTorch into the operator's value (the one fold, fold_known), the
// own shape and size, and the reduce passes as host attributes.
#pragma once

#include "bind_axes.hpp"
#include "bind_ops.hpp"
#include "pool_checks.hpp"
#include "reduce_axes.hpp"

namespace npu::torch_ops {

// With every input known: the operator is a compile-time constant whose value is
// `evaluate`(its input's value as a tensor of its shape), flat in the output's order.
template <class Evaluate>
void fold_value(Operation& op, Evaluate evaluate) {
    fold_known(op, [&] { return evaluate(value_tensor(op.input(0))); });
}

// The same for a channels-last tensor that PyTorch evaluates channels first.
template <class Evaluate>
void fold_channels_last(Operation& op, Evaluate evaluate) {
    fold_value(op, [&](py::object x) { return evaluate(x.attr("permute")(0, 3, 1, 2)).attr("permute")(0, 2, 3, 1); });
}

// The output takes the input's layout permutation, which must be channels last.
inline void keep_channels_last(Operation& op, const char* named) {
    keep_input_layout(op, "[ERROR] " + std::string(named) + " " + op.name_ + ": transpose_dim attribute is wrong!",
                      {0, 3, 1, 2});
}


// `_reduce_data_shape` and `_reduce_indices` of a class whose operators hold `passes`.
template <class Cls>
void def_passes(Cls& cls) {
    using T = typename Cls::type;
    cls.def_property("_reduce_data_shape", [](T& op) { return to_list(op.passes.shape); },
                     [](T& op, py::object v) { op.passes.shape = to_int_vector(v, "_reduce_data_shape"); });
    cls.def_property("_reduce_indices", [](T& op) { return to_list(op.passes.axes); },
                     [](T& op, py::object v) { op.passes.axes = to_int_vector(v, "_reduce_indices"); });
}

}  // namespace npu::torch_ops
