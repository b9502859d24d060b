// What a compile lets go of once its operators hold what they need of the loaded graph:
// the constants' packed contents, and later the values the weights had before their
// layout. Shared by the drivers whose operators are built from a GraphDef.
#pragma once

#include <unordered_map>

#include "bind_operator_access.hpp"

namespace npu::driver {

// A copy of `graph_def` (its shell by `npu_compiler.platform.graph_transforms.graph_shell`)
// without the packed contents of its constants: every node, input and attribute, and each
// constant's type and shape, stay. When `moved` is given, it maps each attribute map of
// `graph_def` to its copy.
py::object graph_without_contents(py::handle graph_def, std::unordered_map<PyObject*, py::object>* moved);

// The lighter graph of `full` for a compile whose operators `ops` hold the constants'
// values: their attribute maps (and those of what they absorbed) move onto its nodes, so
// nothing of `full` is held through them any more. A parsed GraphDef lives in one block of
// memory that any part of it holds whole; this is what lets the parsed weights go.
py::object release_contents(py::handle full, const OpList& ops);

// The compile's own copy of the host's LoadedGraph `graph`, whose GraphDef it takes over:
// the host's is left without one, so the compile alone decides when the parse goes.
py::object taken_over(py::handle graph);

// Lets go of the values the weights of `ops` had before their layout (kept for a second
// layout, and in the command requests), once the commands are written.
void drop_unlaid_values(const OpList& ops);

}  // namespace npu::driver
