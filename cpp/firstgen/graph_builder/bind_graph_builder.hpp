/*
 * Declares one function that takes the Python module to bind into.
 */
#pragma once

#include "host/python_host.hpp"

namespace npu::firstgen {
void bind_graph_builder(py::module_& m);
}
