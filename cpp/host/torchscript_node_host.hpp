// A TorchScript node's values, and what torch keeps with it besides, as the host reads them.
// Host edge: include it only from module.cpp and bind_*.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/python_host.hpp"

namespace npu {

// A node's inputs or outputs, read by position. The sequences torch's inputs() and outputs()
// hand out end their iteration with an exception thrown and caught inside torch's binding,
// some ten microseconds each: the most of a walk over a large graph's nodes.
// (An object that stands for a node with the sequence alone is read through it.)
inline py::list node_values(py::handle node, const char* all, const char* count, const char* at) {
    py::object size = py::getattr(node, count, py::none());
    if (size.is_none()) return py::list(node.attr(all)());
    const size_t n = size().cast<size_t>();
    py::object get = node.attr(at);
    py::list out(n);
    for (size_t i = 0; i < n; ++i) out[i] = get(i);
    return out;
}
// How many inputs a node has, its values left unread.
inline size_t node_input_count(py::handle node) {
    py::object size = py::getattr(node, "inputsSize", py::none());
    return size.is_none() ? py::len(node.attr("inputs")()) : size().cast<size_t>();
}
inline py::list node_inputs(py::handle node) { return node_values(node, "inputs", "inputsSize", "inputsAt"); }
inline py::list node_outputs(py::handle node) { return node_values(node, "outputs", "outputsSize", "outputsAt"); }

// A node's kind ("aten::linear", "prim::GetAttr").
inline std::string node_kind(py::handle node) { return str_of(node.attr("kind")()); }
// The node that makes a value.
inline py::object producer_node(py::handle value) { return value.attr("node")(); }
// The attribute a prim::GetAttr node reads.
inline std::string attribute_read(py::handle get_attr) { return str_of(get_attr.attr("s")("name")); }

// The reads of a value: each reading node with the input position it reads the value at.
struct ValueUse {
    py::object user;
    int64_t offset = 0;
};
inline std::vector<ValueUse> value_uses(py::handle value) {
    std::vector<ValueUse> uses;
    for (py::handle use : value.attr("uses")()) uses.push_back({use.attr("user"), use.attr("offset").cast<int64_t>()});
    return uses;
}

// The text a node's method gives (getModuleHierarchy, sourceRange), which torch reads from
// the file's debug records only when asked; "" where torch cannot give one (a record of
// another structure than its own trips its asserts).
inline std::string node_debug_text(py::handle node, const char* method) {
    try {
        return str_of(node.attr(method)());
    } catch (py::error_already_set&) {
        return "";
    }
}

}  // namespace npu
