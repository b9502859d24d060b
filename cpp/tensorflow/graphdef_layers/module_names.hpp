// The names the operator module binds when it loads, and the ones it binds at first
// use because their modules may load later (reference modes, command generator, FLOPs).
#pragma once

#include "common/pyhost.hpp"

namespace npu::graphdef {

// Binds the framework and package names, switches TensorFlow to graph mode and
// hides the GPUs, in that order.
void bind_module_names(py::module_& m);

// The graphdef_layers module itself.
py::module_ this_module();

// A module-level name, looked up at call time, so a name the host replaces is the one used.
py::object module_name(const char* name);

// The members of RefMode, taken from the module's RefMode on first need.
struct RefModes {
    py::object no_ref, shape_value_ref, value_ref, opti_value_ref;
};
const RefModes& ref_modes();
bool same_mode(py::handle mode, py::handle member);

// numeric_support helpers, through the names the module binds.
int64_t shape_num(py::handle shape);
py::object float32_to_float16(py::handle values);

}  // namespace npu::graphdef
