// The sequencer's host classes. Host edge.
#pragma once

#include "host/python_host.hpp"

namespace npu::firstgen {

// The module, whose FirmwareLoader and native update are looked up at each call.
py::module_& self_module();
void bind_decorations(py::module_& m);
void bind_managers(py::module_& m);

}  // namespace npu::firstgen
