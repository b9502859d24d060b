// Host edge of the graph validation: parses the frozen graph and validates it in place.
#pragma once

#include <string>

#include "common/pyhost.hpp"

namespace npu::graphdef_driver {

// A model file's GraphDef; bytes that are no GraphDef end in one "[ERROR] " line naming the file.
py::object parse_model(py::bytes buf, const std::string& model_path);

// Validates a parsed graph before any transform or TensorFlow call sees it: a malformed
// or cyclic graph, an unsupported type or an oversized tensor ends in one "[ERROR] " line
// naming the node (unsupported types keep the driver's own lines and TypeError). NoOps
// and the control inputs on them are removed, and the function library, which no
// supported node can call, is dropped.
void validate_graph_def(py::handle graph_def, py::handle factory = py::none());

}  // namespace npu::graphdef_driver
