// The names the d180 driver module binds from other modules when it loads (and, at first
// use, the fusion patterns, the scale calibration and the converter classes).
#pragma once

#include "host/python_host.hpp"

namespace npu::compile_driver {

void bind_module_names(py::module_& m);

// A module-level name, looked up at call time (so a name the host replaces is used).
py::object name(const char* n);

}  // namespace npu::compile_driver
