// What the modules that run TensorFlow share of it: its 1.x API and a model imported into
// a graph of its own. Host edge: include it only from module.cpp and bind_*.cpp.
#pragma once

#include "host/python_host.hpp"

namespace npu {

// TensorFlow's 1.x API (tensorflow.compat.v1) in graph mode, imported for `reason`: the
// one door of the compile to TensorFlow (lean_import.tensorflow_for), which says why
// under --verbose when it is the process's first import of it.
inline py::object import_tf_v1(const char* reason) {
    return import("npu_compiler.lean_import").attr("tensorflow_for")(reason);
}

// Makes `graph` TensorFlow's default graph for the scope's lifetime, so that the
// operations created meanwhile land in it.
class GraphScope {
public:
    explicit GraphScope(py::handle graph) : scope_(graph.attr("as_default")()) { scope_.attr("__enter__")(); }
    ~GraphScope() {
        try {
            scope_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("leaving a TensorFlow graph scope");
        }
    }
    GraphScope(const GraphScope&) = delete;
    GraphScope& operator=(const GraphScope&) = delete;

private:
    py::object scope_;
};

// A new graph of `tf` holding `graph_def`'s nodes under their own names, so that runs of
// different calls never see each other's nodes. A GraphDef of the compiler's own message
// classes is handed over as TensorFlow's, by its bytes.
inline py::object import_into_new_graph(py::handle tf, py::handle graph_def) {
    py::object graph = tf.attr("Graph")();
    py::object tf_graph_def = import("npu_compiler.platform.graphdef_proto").attr("tensorflow_graph_def")(graph_def);
    GraphScope scope(graph);
    tf.attr("import_graph_def")(tf_graph_def, py::arg("name") = "");
    return graph;
}

}  // namespace npu
