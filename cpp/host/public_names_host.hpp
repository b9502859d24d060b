// A module's star import of another module that defines no `__all__`: every name of the
// other module that does not begin with an underscore, bound under the same name. Host
// edge, header-only.
#pragma once

#include <string>

#include "host/python_host.hpp"

namespace npu {

inline void bind_public_names(py::module_& m, const py::module_& from) {
    for (py::handle name : from.attr("__dict__").attr("keys")()) {
        const std::string text = name.cast<std::string>();
        if (!text.empty() && text[0] != '_') m.attr(name) = from.attr(name);
    }
}

}  // namespace npu
