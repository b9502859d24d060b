// The arguments of a node as the converters take them, at the host's edge: each argument's
// value read from the records, and the refusal of an argument a converter does not honour
// (torch_layers/node_arguments.hpp decides).
#pragma once

#include <optional>
#include <string>

#include "bind_compile.hpp"

namespace npu::torch_driver {

// The one "[ERROR] " line that refuses `node` of `kind` for an argument its converter does
// not honour, naming the node, its module, the argument and its value; none when every
// argument is as its converter takes it.
std::optional<std::string> argument_refusal(const Compile& c, py::handle node, const std::string& kind);

}  // namespace npu::torch_driver
