// Host edge of the graph validation: reads the frozen graph and validates it in place.
#pragma once

#include <string>

#include "host/python_host.hpp"
#include "bind_loader.hpp"

namespace npu::graphdef_driver {

// A model file's GraphDef and MD5 ("" without `with_md5`), read through the module's
// `read_graph_def`; a file that cannot be read ends the compile, and bytes that are no
// GraphDef end in one "[ERROR] " line naming the file.
ModelFile read_model(const std::string& path, bool with_md5);

// Validates a parsed graph before any transform or TensorFlow call sees it: a malformed
// or cyclic graph, an unsupported type or an oversized tensor ends in one "[ERROR] " line
// naming the node (unsupported types keep the driver's own lines and TypeError). NoOps
// and the control inputs on them are removed, and the function library, which no
// supported node can call, is dropped. With a `loop_target`, a while loop is refused as
// one that target does not compile (validation::check_acyclic). `softmax_remedy`: whether a
// refused Softmax that ends the model names the remedy of a classifier ending in logits.
// `while_loops`: the target compiles TensorFlow's while loops, whose cycles (each through a
// NextIteration) stand; any other cycle is refused.
void validate_graph_def(py::handle graph_def, py::handle factory = py::none(), const std::string& loop_target = "",
                        bool softmax_remedy = true, bool while_loops = false);

// Refuses a conditional's Switch named as a model output (validation::check_switch_outputs)
// and a TensorArray's flow (validation::check_flow_outputs), over the graph's nodes as they
// stand after the validation, read once.
void check_first_generation_outputs(py::handle graph_def, const std::vector<std::string>& outputs);

}  // namespace npu::graphdef_driver
