// npu_compiler.v122.graph_plotter: draws the PyTorch operator list as a record
// graph in "./calder_graph.pdf". Labels come from the generator the factory picks
// by operator type; pydot and Graphviz render the document.
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>

#include "torch/graph_plotter/bind_label_gens.hpp"
#include "torch/graph_plotter/record_label.hpp"

namespace py = pybind11;

namespace {

// Picks a label generator by operator type and forwards the label request to it.
struct LabelGenFactory {
    py::object label_gen_instance = py::none();
    py::dict ops_label_gen_map;
    py::object plain_frame_class;

    explicit LabelGenFactory(const py::module_& m) : plain_frame_class(m.attr("FrameLabelGen")) {
        for (const npu::plotter::LabelRow& row : npu::plotter::label_table())
            ops_label_gen_map[py::str(row.op_type)] = m.attr((row.op_type + "LabelGen").c_str());
    }

    // A fresh generator of the row that draws `op_type`; a type no row fits gets
    // the plain label frame.
    void set_label_gen(const std::string& op_type) {
        py::object cls = plain_frame_class;
        if (ops_label_gen_map.contains(op_type)) {
            cls = ops_label_gen_map[py::str(op_type)];
        } else if (std::optional<std::string> row = npu::plotter::label_row_for(op_type)) {
            cls = ops_label_gen_map[py::str(*row)];
        }
        label_gen_instance = cls();
    }

    py::object generate_label_info(py::object op) {
        if (label_gen_instance.is_none()) throw py::type_error("no label generator is set");
        // Through the host's method lookup, so a generator class the host patched or
        // replaced draws as the host says.
        return label_gen_instance.attr("generate_label_info")(op);
    }
};

// The node of an operator is named by the operator object's identity, so every
// operator has its own node whatever its name says.
std::string node_name(const py::handle& op) { return std::to_string(reinterpret_cast<std::uintptr_t>(op.ptr())); }

void add_edge(py::object& dot, const py::module_& pydot, const std::string& src, const std::string& dst) {
    if (py::len(dot.attr("get_edge")(src, dst)) != 0) return;
    dot.attr("add_edge")(pydot.attr("Edge")(src, dst));
}

bool assertions_enabled() { return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0; }

void plot_model(py::object npu_graph, const py::module_& self) {
    py::module_ pydot = py::module_::import("pydot");
    py::object dot = pydot.attr("Dot")();
    dot.attr("set")("rankdir", "TB");
    dot.attr("set")("concentrate", true);
    dot.attr("set")("dpi", 384);
    dot.attr("set_node_defaults")(py::arg("shape") = "record");
    py::object factory = self.attr("LabelGenFactory")();

    py::list ops(npu_graph);
    std::unordered_set<PyObject*> held;
    for (py::handle op : ops) {
        factory.attr("set_label_gen")(op.attr("op_type"));
        py::object info = factory.attr("generate_label_info")(op);
        py::tuple pair(info);
        if (pair.size() != 2)
            throw py::value_error("a label generator returned " + std::to_string(pair.size()) +
                                  " items, expected 2 (label, colour)");
        dot.attr("add_node")(pydot.attr("Node")(node_name(op), py::arg("label") = pair[0],
                                                  py::arg("fillcolor") = pair[1], py::arg("style") = "filled",
                                                  py::arg("fontcolor") = "white"));
        held.insert(op.ptr());
    }
    bool check = assertions_enabled();
    for (py::handle op : ops) {
        std::string src = node_name(op);
        for (py::handle out : op.attr("output_ops")) {
            if (check && !held.count(out.ptr())) {
                std::string message = "[ERROR] The output operator " + py::str(out.attr("name")).cast<std::string>() +
                                      " of operator " + py::str(op.attr("name")).cast<std::string>() +
                                      " is not in NPU graph.";
                PyErr_SetString(PyExc_AssertionError, message.c_str());
                throw py::error_already_set();
            }
            add_edge(dot, pydot, src, node_name(out));
        }
    }
    dot.attr("write")("./calder_graph.pdf", py::arg("format") = "pdf");
}

}  // namespace

PYBIND11_MODULE(graph_plotter, m) {
    m.doc() = "Drawing of the PyTorch operator graph as Graphviz records.";
    py::module_::import("pydot");
    npu::plotter::bind_label_gens(m);
    py::class_<LabelGenFactory>(m, "LabelGenFactory", py::dynamic_attr())
        .def(py::init([m]() { return LabelGenFactory(m); }))
        .def_readwrite("label_gen_instance", &LabelGenFactory::label_gen_instance)
        .def_readwrite("ops_label_gen_map", &LabelGenFactory::ops_label_gen_map)
        .def("set_label_gen", &LabelGenFactory::set_label_gen, py::arg("op_type"))
        .def("generate_label_info", &LabelGenFactory::generate_label_info, py::arg("op"));
    m.def("plot_model", [m](py::object npu_graph) { plot_model(std::move(npu_graph), m); }, py::arg("npu_graph"));
}
