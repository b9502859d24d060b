// What a compile lets go of once its operators hold what they need of the loaded graph:
// the constants' packed contents, and later the values the weights had before their
// layout. Shared by the drivers whose operators are built from a GraphDef.
#pragma once

#include <unordered_map>

#include "bind_operator_access.hpp"
#include "host/content_release_host.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::driver {

// A graph without the packed contents of its constants, and where the attribute maps of
// the full graph's nodes go on it.
struct LighterGraph {
    py::object graph;
    // a GraphDef message's: each attribute map of the full graph -> its copy's
    std::unordered_map<PyObject*, py::object> moved;
    // the compiler's own records': the release that gives a node's map on the lighter records,
    // and the same release read in C++ (the bytes each changed node moved to)
    py::object release;
    const ContentRelease* records = nullptr;
    // The lighter graph's attribute map in place of `attrs`, or a null object where it stands.
    py::object rebased(py::handle attrs) const;
};

// `graph_def` without the packed contents of its constants: every node, input and
// attribute, and each constant's type and shape, stay. The compiler's own records
// (`graphdef_rewrite_core.GraphRecords.without_contents`) share every unchanged node's
// bytes; a GraphDef message is copied (its shell by
// `npu_compiler.platform.graphdef_support.graph_shell`) with the contents cleared in
// `graph_def` itself, which the compile owns and lets go next (copying them out to see
// whether there are any would take a weight's size again). A content the store holds is
// let go there.
LighterGraph graph_without_contents(py::handle graph_def);

// The lighter graph of `full` for a compile whose operators `ops` hold the constants'
// values. The attribute maps of every operator that `ops` or `absorbed` (the operators the
// folds took out of the list, `fuse_operators`) reach through their links move onto its
// nodes, so nothing of `full` is held through them any more. A parsed GraphDef lives in one
// block of memory that any part of it holds whole; this is what lets the parsed weights go
// as soon as the caller lets `full` go, without a cycle collection: the operators left in
// cycles hold maps of the lighter graph.
py::object release_contents(py::handle full, const OpList& ops, const OpList& absorbed);

// The compile's own copy of the host's LoadedGraph `graph`, whose GraphDef it takes over:
// the host's is left without one, so the compile alone decides when the parse goes.
py::object taken_over(py::handle graph);

// Every operator of `g` lays out its weights. A compile that keeps the graph
// (`keeps_graph`: the host reads every value afterwards) lets nothing go; any other lets
// each weight's values before the layout go once its last reader has laid it out, and the
// laid-out float values too unless the operator dump (VERBOSE) is to show them; the memory
// freed goes back to the system.
void lay_out_weights(ir::CompileGraph& g, const passes::Settings& s, bool keeps_graph, passes::FailureNote* note);

// Hands the memory a release freed back to the system: the allocator keeps freed blocks
// below its top for the process otherwise, so the weights let go would stay in its
// resident size.
void give_back_free_memory();

// Lets go of the values the weights of `ops` had before their layout (kept for a second
// layout, and in the command requests), once the commands are written.
void drop_unlaid_values(const OpList& ops);

}  // namespace npu::driver
