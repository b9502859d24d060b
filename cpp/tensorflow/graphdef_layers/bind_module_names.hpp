// The names the operator module binds when it loads, and the ones it binds at first
// use because their modules may load later (reference modes, command generator, FLOPs).
#pragma once

#include "host/python_host.hpp"

namespace npu::ops {

// Binds the framework and package names, switches TensorFlow to graph mode and
// hides the GPUs, in that order.
NPU_INIT void bind_module_names(py::module_& m);

// The graphdef_layers module itself.
py::module_ this_module();

// A module-level name, looked up at call time, so a name the host replaces is the one used.
py::object module_name(const char* name);

}  // namespace npu::ops
