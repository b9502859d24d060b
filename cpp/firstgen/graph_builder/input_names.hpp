// A node's input names as the graph writes them: "name", "name:port" or "^name" for a
// control input, read as TensorFlow reads an input reference (common/port_names.hpp).
// Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/node_inputs.hpp"
#include "common/port_names.hpp"

namespace npu::firstgen {

// The output port an input reads (0 for a control input). A form TensorFlow refuses is
// refused with an "[ERROR] " line naming the input.
int64_t port_read(std::string_view input);

// Whether input `k` of a consumer's `inputs` selects the port operator `port_name` of port
// `port` of `producer`: the port operator's own name, or for port 0 the explicit
// "producer:0", the input spelled as the load spells it ("s:01" selects "s:1").
bool selects_port(const NodeInputs& inputs, size_t k, const std::string& port_name, const std::string& producer,
                  int64_t port);

}  // namespace npu::firstgen
