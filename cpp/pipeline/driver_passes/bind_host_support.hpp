// What the compile drivers' passes share of the host: truth values, items of host
// sequences, the host's TypeError, driver methods that run a pass.
#pragma once

#include <string>
#include <vector>

#include "host/python_host.hpp"

namespace npu::driver {

// A driver method that runs one pass on a `CompileT` (a driver's per-call state) of the
// driver object.
template <class CompileT, class Pass>
auto on_compile(Pass pass) {
    return [pass](py::object self) {
        CompileT c(self);
        return pass(c);
    };
}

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

// Raises the host's TypeError with `message`: a refusal of the model the drivers make on
// purpose, marked so (`refusal` True) for the command line, which prints any other
// exception without "[ERROR] " in its text as the compiler's fault.
[[noreturn]] void fail_with_type_error(const char* message);
// Refuses a model whose operation types lack operator classes: the host's TypeError "Some
// op types are not supported!", which carries as `node_lines` the lines telling where the
// refused types occur (type_refusal_lines), for the command line to print after it.
[[noreturn]] void refuse_operation_types(const std::vector<std::string>& node_lines);

}  // namespace npu::driver
