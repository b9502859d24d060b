// What the modules that run TensorFlow share of it: its 1.x API and a model imported into
// a graph of its own. Host edge: include it only from module.cpp and bind_*.cpp.
#pragma once

#include "common/pyhost.hpp"

namespace npu {

// TensorFlow's 1.x API: tensorflow.compat.v1, or tensorflow itself where it has no
// compat layer.
inline py::module_ import_tf_v1() {
    try {
        return import("tensorflow.compat.v1");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return import("tensorflow");
}

// A new graph of `tf` holding `graph_def`'s nodes under their own names, so that runs of
// different calls never see each other's nodes.
inline py::object import_into_new_graph(py::handle tf, py::handle graph_def) {
    py::object graph = tf.attr("Graph")();
    py::object scope = graph.attr("as_default")();
    scope.attr("__enter__")();
    try {
        tf.attr("import_graph_def")(graph_def, py::arg("name") = "");
    } catch (...) {
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    scope.attr("__exit__")(py::none(), py::none(), py::none());
    return graph;
}

}  // namespace npu
