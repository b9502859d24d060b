// What the modules that run TensorFlow share of it: its 1.x API, a model imported into a
// graph of its own, and the association group of an operator uid in a host list of
// groups. Host edge: include it only from module.cpp and bind_*.cpp.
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

// The first of `groups` (host sequences of uids) that holds `uid`; else a new list of `uid` alone.
inline py::object association_of(py::handle uid, py::handle groups) {
    for (py::handle group : groups) {
        const int found = PySequence_Contains(group.ptr(), uid.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) return py::reinterpret_borrow<py::object>(group);
    }
    py::list alone;
    alone.append(uid);
    return alone;
}

}  // namespace npu
