// The class constants of the fitted activations and of the fused log-of-softmax operators
// on the host (fitting_tables.hpp), bound once the catalogue's classes exist.
#pragma once

#include "host/python_host.hpp"

namespace npu::firstgen {

void bind_fitting_tables(py::module_& m);

}  // namespace npu::firstgen
