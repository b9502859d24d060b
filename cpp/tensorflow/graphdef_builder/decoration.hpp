// VXOpsDecoration: the graph builder's wrapper around one operator while a frozen
// graph's nodes are linked per output port, expanded and pruned.
#pragma once

#include "common/pyhost.hpp"

namespace npu::graphdef_builder {

struct Decoration {};  // all state lives in the host object's attributes

void bind_decoration(py::module_& m);

// Removes every occurrence of `item` (by identity) from `list`, in place.
void remove_all(py::handle list, py::handle item);

}  // namespace npu::graphdef_builder
