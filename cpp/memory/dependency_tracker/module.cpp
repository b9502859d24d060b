// npu_compiler.v150.dependency_tracker: tensor dependency maps of one compile.
#include "common/host_state.hpp"
#include "common/pyhost.hpp"
#include "dependency_interface.hpp"
#include "dependency_tracker.hpp"

using namespace npu;

namespace {
// The maps live in the instance's attributes; the C++ face serves the drivers.
struct DependencyTracker : dependency::DependencyInterface {
    void add_op(py::object self, py::object op, py::object dep_op) override { dependency::add_op(self, op, dep_op); }
    py::list get_dep_ops(py::object self, py::object op) override { return dependency::get_dep_ops(self, op); }
    py::list get_inv_dep_ops(py::object self, py::object op) override { return dependency::get_inv_dep_ops(self, op); }
    void merge_op(py::object self, py::object dst_op, py::object src_op) override {
        dependency::merge_op(self, dst_op, src_op);
    }
};
}  // namespace

NPU_MODULE(dependency_tracker, m) {
    m.doc() = "Tensor dependency maps: which operators read which operator outputs.";

    py::class_<dependency::DependencyInterface>(m, "DependencyInterface",
                                                "The tracker's operations as compile drivers reach them in C++.");
    py::class_<DependencyTracker, dependency::DependencyInterface> cls(m, "DependencyTracker", py::dynamic_attr(),
                                      R"(Tensor dependencies for tensor memory management.

A tensor t0 that t1 and t2 read has a dependency count (dep_cnt) of 2: once t1's
memory has been allocated the count drops to 1, once t2's memory has been
allocated it is 0 and t0's memory may be released.)");
    cls.def(py::init<>())
        .def("add_op", &dependency::add_op, py::arg("op"), py::arg("dep_op"))
        .def("get_dep_ops", &dependency::get_dep_ops, py::arg("op"))
        .def("get_inv_dep_ops", &dependency::get_inv_dep_ops, py::arg("op"))
        .def("merge_op", &dependency::merge_op, py::arg("dst_op"), py::arg("src_op"))
        .def("__str__", &dependency::to_text);
    init_attributes(cls, &dependency::init);
}
