// The node list of the compiler's own frozen graph (ir/graph_records.hpp) as the host holds
// it (`graph_def.node`): the module that reads the graph registers this type, and any other
// module's host edge takes the records through it, a C++ object handed over as it is,
// rather than through a host object per node. Host edge, header-only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/python_host.hpp"
#include "ir/graph_records.hpp"

namespace npu {

// The graph's nodes in order (the host's `graph_def.node` of the compiler's own graph).
struct NodeRecordList {
    std::shared_ptr<graphdef::GraphRecords> graph;
};

// The records of `nodes` when it is the compiler's own node list, else null (a host list of
// nodes: TensorFlow's messages, or a caller's stand-ins).
inline const std::vector<graphdef::NodeRecord>* node_records_of(py::handle nodes) {
    if (!py::isinstance<NodeRecordList>(nodes)) return nullptr;
    return &nodes.cast<const NodeRecordList&>().graph->nodes;
}

// The records of `nodes` when it is the compiler's own node list, shared with its graph (for
// a reader that keeps them beyond the call), else null.
inline std::shared_ptr<const std::vector<graphdef::NodeRecord>> shared_node_records_of(py::handle nodes) {
    if (!py::isinstance<NodeRecordList>(nodes)) return nullptr;
    const std::shared_ptr<graphdef::GraphRecords>& graph = nodes.cast<const NodeRecordList&>().graph;
    return {graph, &graph->nodes};
}

// The wire form of a node of a host list that has one (TensorFlow's NodeDef message: its own
// bytes, with `deterministic` its map entries in key order), else none (a caller's stand-in
// of plain fields, which has no wire form).
inline std::optional<std::string> host_node_bytes(py::handle node, bool deterministic = false) {
    if (!py::hasattr(node, "SerializeToString")) return std::nullopt;
    py::object serialize = node.attr("SerializeToString");
    return py::bytes(deterministic ? serialize(py::arg("deterministic") = true) : serialize()).cast<std::string>();
}

// The compiler's own graph when `graph_def` is one (for a module that edits it through its
// C++ type), else null.
inline graphdef::GraphRecords* graph_records_of(py::handle graph_def) {
    if (!py::isinstance<graphdef::GraphRecords>(graph_def)) return nullptr;
    return &graph_def.cast<graphdef::GraphRecords&>();
}

}  // namespace npu
