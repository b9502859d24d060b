// The operator classes of each family on the host, bound in the module's creation order.
#pragma once

#include "host/python_host.hpp"
#include "common/shape_math.hpp"
#include "lowering/compile_context.hpp"
#include "torch/torch_layers/op_support.hpp"

namespace npu::torch_ops {

void bind_graph_sources(py::module_& m);  // Placeholder, Const, ZerosLike
void bind_convolutions(py::module_& m);
void bind_activations(py::module_& m);
void bind_pooling(py::module_& m);
void bind_flatten(py::module_& m);
void bind_matmul(py::module_& m);
void bind_linear(py::module_& m);
void bind_permute(py::module_& m);
void bind_copies(py::module_& m);
void bind_batch_norm(py::module_& m);
void bind_views(py::module_& m);
void bind_split_concat(py::module_& m);
void bind_arithmetic(py::module_& m);
void bind_reductions(py::module_& m);
void bind_pow(py::module_& m);
void bind_unary(py::module_& m);
void bind_slices(py::module_& m);
void bind_gru(py::module_& m);

}  // namespace npu::torch_ops
