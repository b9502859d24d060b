// Host edge of the graph validation: parses the frozen graph and validates it in place.
#pragma once

#include <string>

#include "common/pyhost.hpp"

namespace npu::graphdef_driver {

// Parses `buf` into `graph_def` and validates it before any transform or TensorFlow
// call sees it: a parse error, a malformed or cyclic graph, an unsupported type or an
// oversized tensor ends in one "[ERROR] " line naming the node (unsupported types keep
// the driver's own lines and TypeError). NoOps and the control inputs on them are
// removed, and the function library, which no supported node can call, is dropped.
void load_graph_def(py::handle graph_def, py::bytes buf, const std::string& model_path);

}  // namespace npu::graphdef_driver
