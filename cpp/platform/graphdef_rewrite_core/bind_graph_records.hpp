// The host binding of the compiler's own frozen graph (ir/graph_records.hpp).
#pragma once

#include "host/python_host.hpp"

namespace npu::graphdef_rewrite {

void bind_graph_records(py::module_& m);

}  // namespace npu::graphdef_rewrite
