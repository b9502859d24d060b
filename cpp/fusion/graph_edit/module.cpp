// npu_compiler.d180.graph_edit: GraphEdit, insertion and replacement of operators.
#include "host/python_host.hpp"
#include "bind_graph_edit.hpp"

using namespace npu;

NPU_MODULE(graph_edit, m) {
    m.doc() = "Edits of the operator graph's edge lists.";
    py::object cls = make_class(m, "GraphEdit", py::dict(), "Insertion and replacement of operators in the operator graph.");
    // The drivers call append_op once per model output or input, positionally: a call with
    // keywords makes pybind11 intern each parameter name it looks up, and a name that no
    // live string holds takes a new slot of the interpreter's table of interned strings
    // each time, so that the table (some MiB after TensorFlow's import) is rebuilt every
    // few thousand calls, a step in the compile's peak memory wherever it falls.
    def_staticmethod(cls, "append_op", [](py::object src_op, py::object op, py::object is_separate) {
        graph_edit::append_op(src_op, op, py::bool_(is_separate));
    }, py::arg("src_op"), py::arg("op"), py::arg("is_separate"));
    def_staticmethod(cls, "replace_ops", &graph_edit::replace_ops,
                     py::arg("ops"), py::arg("input_ops"), py::arg("output_ops"), py::arg("fused_op"));
}
