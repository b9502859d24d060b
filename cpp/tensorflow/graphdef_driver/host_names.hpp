// The names the driver module binds from other modules when it loads (and the fusion
// patterns and the Q search, bound at first use), and the driver's few ways out to the host.
#pragma once

#include <string>
#include <vector>

#include "common/pyhost.hpp"

namespace npu::graphdef_driver {

void bind_module_names(py::module_& m);

// A module-level name, looked up at call time (so a name the host replaces is used).
py::object name(const char* n);

// The members of RefMode, bound once when the module loads.
struct RefModes {
    py::object no_ref, shape_value_ref, value_ref, opti_value_ref;
};
const RefModes& ref_modes();

// The host's truth of `value`.
inline bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The items of a host sequence or other iterable, in order.
inline std::vector<py::object> host_items(py::handle values) {
    std::vector<py::object> out;
    for (py::handle x : values) out.push_back(py::reinterpret_borrow<py::object>(x));
    return out;
}

// Raises the host's TypeError with `message`.
[[noreturn]] void fail_with_type_error(const char* message);

}  // namespace npu::graphdef_driver
