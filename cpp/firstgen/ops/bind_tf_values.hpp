// What the operator families evaluate with TensorFlow while compiling. An evaluation builds
// its constants and its one operation in a graph of its own and runs it in a session closed
// before it returns: nothing joins the process's default graph and no node of the user's
// graph runs. Host edge.
#pragma once

#include <optional>
#include <string>

#include "bind_operator.hpp"
#include "host/tf_host.hpp"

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

}  // namespace npu::firstgen
