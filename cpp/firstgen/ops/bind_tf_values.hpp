// What the operator families evaluate with TensorFlow while compiling, and the node
// attributes they read. An evaluation builds its constants and its one operation in a
// graph of its own and runs it in a session closed before it returns: nothing joins the
// process's default graph and no node of the user's graph runs. Host edge.
#pragma once

#include <optional>
#include <string>

#include "bind_operator.hpp"
#include "host/tf_host.hpp"
#include "ir/node_attr_view.hpp"

namespace npu::firstgen {

// Runs `build(tf)` (which returns the tensor or tensors to evaluate) in a new graph and
// session; TensorFlow's 1.x interface is `tf`.
template <class Build>
py::object evaluate_apart(Build build) {
    py::object tf = import_tf_v1("a first-generation operator's constant values");
    py::object graph = tf.attr("Graph")();
    py::object scope = graph.attr("as_default")();
    scope.attr("__enter__")();
    py::object result;
    try {
        py::object tensor = build(tf);
        py::object session = tf.attr("Session")(py::arg("graph") = graph);
        try {
            result = session.attr("run")(tensor);
        } catch (...) {
            session.attr("close")();
            throw;
        }
        session.attr("close")();
    } catch (...) {
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    scope.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

// A value as an array in `shape` (a buffer seen without a copy).
inline py::object as_array(const ir::ValueSlot& value, const std::vector<int64_t>& shape) {
    return import("numpy").attr("asarray")(field_view(value)).attr("reshape")(py::cast(shape));
}

// A flat value taken from an array the host computed.
inline ir::ValueSlot flat_value(py::object array) { return field_from_host(import("numpy").attr("ravel")(array)); }

// The graph records' attribute map the operator holds (read in the node's bytes, no host
// call), or null for another map (a TensorFlow message's, a host's dict).
inline const graphdef::AttrMapView* record_attrs(Operator& op) {
    return host_cast<graphdef::AttrMapView>(host_attrs(op));
}

// The integer field `field` of the node attribute `name` (an attribute given as a plain
// number is that number). A missing attribute is kept as unread ("KeyError: '<name>'")
// and answers none.
inline std::optional<int64_t> node_int_attr(Operator& op, const char* name, const char* field = "i") {
    if (const graphdef::AttrMapView* record = record_attrs(op)) {
        if (!record->has(name)) {
            keep_unread(op, std::string("KeyError: '") + name + "'");
            return std::nullopt;
        }
        const uint64_t member = std::string(field) == "type" ? graphdef::ATTR_TYPE : graphdef::ATTR_I;
        const uint64_t v = record->value(name).scalar(member);
        return member == graphdef::ATTR_TYPE ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)))
                                             : static_cast<int64_t>(v);
    }
    if (host_attrs(op).is_none() || !py::bool_(host_attrs(op).attr("__contains__")(name))) {
        keep_unread(op, std::string("KeyError: '") + name + "'");
        return std::nullopt;
    }
    py::object attr = host_attrs(op)[py::str(name)];
    return to_int(py::hasattr(attr, field) ? attr.attr(field) : attr, name);
}

}  // namespace npu::firstgen
