// The names the driver module binds from other modules when it loads (and the fusion
// patterns and the Q search, bound at first use), and the driver's few ways out to the host.
#pragma once

#include <string>
#include <vector>

#include "host/python_host.hpp"
#include "pipeline/driver_passes/bind_host_support.hpp"

namespace npu::graphdef_driver {

void bind_module_names(py::module_& m);

// A module-level name, looked up at call time (so a name the host replaces is used).
py::object name(const char* n);

using driver::fail_with_type_error;
using driver::host_items;
using driver::truthy;

}  // namespace npu::graphdef_driver
