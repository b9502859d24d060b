// What torch keeps with a TorchScript node besides its inputs, as the host reads it.
// Host edge: include it only from module.cpp and bind_*.cpp.
#pragma once

#include <string>

#include "host/python_host.hpp"

namespace npu {

// The text a node's method gives (getModuleHierarchy, sourceRange), which torch reads from
// the file's debug records only when asked; "" where torch cannot give one (a record of
// another structure than its own trips its asserts).
inline std::string node_debug_text(py::handle node, const char* method) {
    try {
        return str_of(node.attr(method)());
    } catch (py::error_already_set&) {
        return "";
    }
}

}  // namespace npu
