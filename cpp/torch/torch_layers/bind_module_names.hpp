// The imported names of torch_layers.
#pragma once

#include "host/python_host.hpp"

namespace npu::torch_ops {

void bind_module_names(py::module_& m);

}  // namespace npu::torch_ops
