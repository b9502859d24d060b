// The class `Group` of npu_compiler.d100.group. Host edge.
#pragma once

#include "host/python_host.hpp"

namespace npu::firstgen {

void bind_group(py::module_& m);

}  // namespace npu::firstgen
