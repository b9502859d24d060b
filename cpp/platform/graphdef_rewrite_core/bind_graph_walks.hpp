// The host bindings of the walks over a GraphDef's links.
#pragma once

#include "host/python_host.hpp"

namespace npu::graphdef_rewrite {

void bind_graph_walks(py::module_& m);

}  // namespace npu::graphdef_rewrite
