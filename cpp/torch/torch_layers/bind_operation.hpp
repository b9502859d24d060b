// Operation and get_op_by_name on the host.
#pragma once

#include "torch/torch_layers/bind_operation_base.hpp"

namespace npu::torch_ops {

void bind_get_op_by_name(py::module_& m);
void bind_operation(py::module_& m);

}  // namespace npu::torch_ops
