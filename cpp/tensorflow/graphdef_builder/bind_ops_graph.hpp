// VXOpsGraph: a frozen graph's nodes become the connected, pruned and ordered
// operator list of one compile.
#pragma once

#include "host/python_host.hpp"

namespace npu::graphdef_builder {

void bind_ops_graph(py::module_& m);

}  // namespace npu::graphdef_builder
