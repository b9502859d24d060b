// The host bindings of a node's attributes as the compile's own host objects, read from the
// NodeDef's wire form.
#pragma once

#include "host/python_host.hpp"

namespace npu::graphdef_rewrite {

void bind_node_attrs(py::module_& m);

}  // namespace npu::graphdef_rewrite
