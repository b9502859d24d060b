// The permute-insert rules and the decision functions on the host.
#pragma once

#include "torch/torch_layers/bind_operation_base.hpp"

namespace npu::layout {

void bind_rules(py::module_& m);

}  // namespace npu::layout
