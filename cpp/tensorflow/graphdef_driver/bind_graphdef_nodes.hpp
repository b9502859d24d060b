// Host edge: reading the nodes of a GraphDef for the load-time rewrites (the depthwise
// padding and the space-to-batch dilation): input names, attributes, constants.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "host_names.hpp"

namespace npu::graphdef_driver::nodes {

// The node a data input names ("name" or "name:port").
inline std::string producer_of(const std::string& input) { return input.substr(0, input.find(':')); }

// The tensor a data input names, with its port.
inline std::string tensor_of(const std::string& input) {
    return input.find(':') == std::string::npos ? input + ":0" : input;
}

// Whether an input names the first output of `node` (a control input "^node" does not).
inline bool reads_first_output(const std::string& input, const std::string& node) {
    return tensor_of(input) == node + ":0";
}

// An attribute of a node, or None when the node does not carry it (indexing the host's
// map would add it).
inline py::object node_attr(py::handle node, const char* key) { return node.attr("attr").attr("get")(key); }

inline std::string attr_bytes(py::handle node, const char* key) {
    py::object a = node_attr(node, key);
    return a.is_none() ? std::string() : a.attr("s").cast<std::string>();
}

inline std::vector<int64_t> attr_ints(py::handle node, const char* key) {
    py::object a = node_attr(node, key);
    std::vector<int64_t> out;
    if (!a.is_none())
        for (py::handle i : a.attr("list").attr("i")) out.push_back(i.cast<int64_t>());
    return out;
}

// The declared shape of a Const node's value, or nothing for another node.
inline std::vector<int64_t> const_shape(py::handle node) {
    std::vector<int64_t> out;
    if (str_of(node.attr("op")) != "Const") return out;
    py::object value = node_attr(node, "value");
    if (value.is_none()) return out;
    for (py::handle d : value.attr("tensor").attr("tensor_shape").attr("dim")) out.push_back(d.attr("size").cast<int64_t>());
    return out;
}

// The values of an integer Const node, flattened, or nothing for another node or a
// value TensorFlow cannot read as integers.
inline std::vector<int64_t> const_ints(py::handle node) {
    if (str_of(node.attr("op")) != "Const") return {};
    py::object value = node_attr(node, "value");
    if (value.is_none()) return {};
    py::module_ np = import("numpy");
    try {
        py::object array = import("tensorflow").attr("make_ndarray")(value.attr("tensor"));
        if (!truthy(np.attr("issubdtype")(array.attr("dtype"), np.attr("integer")))) return {};
        return to_int_vector(array.attr("ravel")().attr("tolist")(), "constant");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return {};
    }
}

// `wanted`, or `wanted` with the first free suffix "_k"; taken from then on.
inline std::string unique_name(std::unordered_set<std::string>& taken, const std::string& wanted) {
    std::string candidate = wanted;
    for (int k = 1; taken.count(candidate); ++k) candidate = wanted + "_" + std::to_string(k);
    taken.insert(candidate);
    return candidate;
}

// A GraphDef of the same kind, versions and function library as `graph_def`, with no
// nodes yet: the rewrites add theirs in order.
inline py::object empty_like(py::handle graph_def) {
    py::object out = graph_def.attr("__class__")();
    out.attr("versions").attr("CopyFrom")(graph_def.attr("versions"));
    out.attr("library").attr("CopyFrom")(graph_def.attr("library"));
    return out;
}

}  // namespace npu::graphdef_driver::nodes
