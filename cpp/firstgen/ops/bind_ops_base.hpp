// Registering the first-generation operator base, OpsBase, on the host.
#pragma once

#include "host/python_host.hpp"

namespace npu::firstgen {

// Registers OpsBase (deriving from the IR's host class) in `m`; the module's namespace
// must already hold the names the operators use (the address record, the native records).
py::object bind_ops_base(py::module_& m);

}  // namespace npu::firstgen
