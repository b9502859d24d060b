// npu_compiler.v150.dependency_tracker: tensor dependency maps of one compile.
#include "bind_tracker.hpp"
#include "host/python_host.hpp"

using namespace npu;
using dependency::Tracker;

NPU_MODULE(dependency_tracker, m) {
    m.doc() = "Tensor dependency maps: which operators read which operator outputs.";
    import_module("reference_tracker");  // registers the IR operator the maps hold

    py::class_<dependency::DependencyInterface>(m, "DependencyInterface",
                                                "The tracker's operations as compile drivers reach them in C++.");
    dependency::bind_operator_list(m);
    py::class_<Tracker, dependency::DependencyInterface> cls(m, "DependencyTracker", py::dynamic_attr(),
                                                             py::custom_type_setup(collect_viewed_graph<Tracker>),
                                      R"(Tensor dependencies for tensor memory management.

A tensor t0 that t1 and t2 read has a dependency count (dep_cnt) of 2: once t1's
memory has been allocated the count drops to 1, once t2's memory has been
allocated it is 0 and t0's memory may be released.)");
    cls.def(py::init<py::object>(), py::arg("graph") = py::none())
        .def_property_readonly("compile_graph", &Tracker::graph_host, "The CompileGraph whose maps these are.")
        .def("add_op", [](py::object self, py::object op, py::object dep) { self.cast<Tracker&>().add_op(self, op, dep); },
             py::arg("op"), py::arg("dep_op"))
        .def("get_dep_ops", [](py::object self, py::object op) { return self.cast<Tracker&>().get_dep_ops(self, op); },
             py::arg("op"))
        .def("get_inv_dep_ops",
             [](py::object self, py::object op) { return self.cast<Tracker&>().get_inv_dep_ops(self, op); },
             py::arg("op"))
        .def("merge_op",
             [](py::object self, py::object dst, py::object src) { self.cast<Tracker&>().merge_op(self, dst, src); },
             py::arg("dst_op"), py::arg("src_op"))
        .def("__str__", &Tracker::to_text)
        .def_property_readonly("_dependency_map", [](py::object self) {
            return self.cast<Tracker&>().map_view(self, false);
        })
        .def_property_readonly("_inv_dependency_map", [](py::object self) {
            return self.cast<Tracker&>().map_view(self, true);
        });
}
