// Registering the operator classes of the catalogue (op_catalogue.hpp) after OpsBase.
#pragma once

#include "host/python_host.hpp"

namespace npu::firstgen {

void bind_catalogue(py::module_& m);

}  // namespace npu::firstgen
