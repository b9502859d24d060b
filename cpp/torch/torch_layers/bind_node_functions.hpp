// The module functions over TorchScript nodes: the two every converter shares, the node
// converters and the inference functions.
#pragma once

#include "common/pyhost.hpp"

namespace npu::torch_ops {

void bind_node_functions(py::module_& m);

}  // namespace npu::torch_ops
