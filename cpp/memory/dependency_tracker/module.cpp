// npu_compiler.v150.dependency_tracker: tensor dependency maps of one compile.
#include "bind_tracker.hpp"
#include "common/pyhost.hpp"

using namespace npu;
using dependency::Tracker;

namespace {

// The host's cycle collector sees every operator the maps name (operators may hold
// their tracker), and clearing empties the maps.
void collect_map_operators(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        if (int r = py::detail::pybind11_traverse(self, visit, arg)) return r;
        if (!py::detail::is_holder_constructed(self)) return 0;
        Tracker& t = py::cast<Tracker&>(py::handle(self));
        for (const ir::OpListMap* map : {&t.graph().dependency_map(), &t.graph().reader_map()})
            for (const auto& entry : map->entries()) {
                if (int r = visit_host(entry.first.get(), visit, arg)) return r;
                if (int r = visit_hosts(entry.second, visit, arg)) return r;
            }
        return 0;
    };
    type->tp_clear = [](PyObject* self) -> int {
        if (py::detail::is_holder_constructed(self)) {
            Tracker& t = py::cast<Tracker&>(py::handle(self));
            t.graph().dependency_map().clear();
            t.graph().reader_map().clear();
        }
        return py::detail::pybind11_clear(self);
    };
}

}  // namespace

NPU_MODULE(dependency_tracker, m) {
    m.doc() = "Tensor dependency maps: which operators read which operator outputs.";
    import_module("reference_tracker");  // registers the IR operator the maps hold

    py::class_<dependency::DependencyInterface>(m, "DependencyInterface",
                                                "The tracker's operations as compile drivers reach them in C++.");
    dependency::bind_operator_list(m);
    py::class_<Tracker, dependency::DependencyInterface> cls(m, "DependencyTracker", py::dynamic_attr(),
                                                             py::custom_type_setup(collect_map_operators),
                                      R"(Tensor dependencies for tensor memory management.

A tensor t0 that t1 and t2 read has a dependency count (dep_cnt) of 2: once t1's
memory has been allocated the count drops to 1, once t2's memory has been
allocated it is 0 and t0's memory may be released.)");
    cls.def(py::init<>())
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
