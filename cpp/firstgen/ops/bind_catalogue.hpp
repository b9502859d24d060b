// Registering the operator classes of the catalogue (op_catalogue.hpp) after OpsBase.
#pragma once

#include <string>

#include "host/python_host.hpp"

namespace npu::firstgen {

void bind_catalogue(py::module_& m);
// The host class of the catalogue's class `name` (once bind_catalogue ran); "[BUG] " for
// a class the catalogue lacks.
py::object catalogue_class(const std::string& name);

}  // namespace npu::firstgen
