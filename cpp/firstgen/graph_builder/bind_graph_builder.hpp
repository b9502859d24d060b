#pragma once

#include "common/pyhost.hpp"

namespace npu::firstgen {
void bind_graph_builder(py::module_& m);
}
