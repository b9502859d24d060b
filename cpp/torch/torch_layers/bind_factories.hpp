// OpsFactory and NpuOpsFactory with their tables, bound last: the tables hold the module's
// converters, inference functions and classes themselves.
#pragma once

#include "host/python_host.hpp"

namespace npu::torch_ops {

void bind_factories(py::module_& m);

}  // namespace npu::torch_ops
