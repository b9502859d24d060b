// Registering OpsFactory, the last class of the operator module (op_factory_table.hpp).
#pragma once

#include "host/python_host.hpp"

namespace npu::firstgen {

void bind_factory(py::module_& m);

}  // namespace npu::firstgen
