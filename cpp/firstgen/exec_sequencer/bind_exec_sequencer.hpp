// The sequencer's host classes. Host edge.
#pragma once

#include "host/python_host.hpp"

namespace npu::firstgen {

void bind_decorations(py::module_& m);
void bind_managers(py::module_& m);

}  // namespace npu::firstgen
