// Pruning and the tensor dependency maps.
#include "driver_names.hpp"
#include "methods.hpp"

namespace npu::graphdef_driver {
namespace {

void remove_all(py::handle self, const std::vector<py::object>& remove_ops) {
    py::list ops = self.attr("_ops");
    for (const py::object& op : remove_ops) remove_first(ops, op);
}

// A constant goes when every consumer's value is known at compile time and kept by the
// consumer itself.
void remove_unused_const_ops(py::object self) {
    std::vector<py::object> remove_ops;
    for (py::handle c : call(self, "_get_const_ops", self.attr("_ops"))) {
        bool needed = false;
        for (py::handle consumer : c.attr("output_ops"))
            if (!truthy(consumer.attr("is_content_prepared")) ||
                !(is_no_ref(consumer) || mode_is(consumer, "OptiValueRef"))) {
                needed = true;
                break;
            }
        if (!needed) remove_ops.push_back(py::reinterpret_borrow<py::object>(c));
    }
    remove_all(self, remove_ops);
}

void gen_tensor_dependency(py::object self) {
    py::object tracker = self.attr("_dependency_tracker");
    std::vector<py::object> ops = items(self.attr("_ops"));
    for (const py::object& op : ops)
        for (py::handle input_op : op.attr("input_ops")) tracker.attr("add_op")(op, input_op);
    py::object references = self.attr("_reference_tracker");
    for (const py::object& op : ops)
        if (!is_no_ref(op)) tracker.attr("merge_op")(references.attr("get_target_op")(op), op);
}

void remove_no_dep_ops(py::object self) {
    py::object tracker = self.attr("_dependency_tracker");
    std::vector<py::object> remove_ops;
    for (py::handle op : self.attr("_ops")) {
        const std::string role = text(op.attr("io_type"));
        if (py::len(tracker.attr("get_inv_dep_ops")(op)) == 0 && role != "separate_out" && role != "out" && is_no_ref(op))
            remove_ops.push_back(py::reinterpret_borrow<py::object>(op));
    }
    remove_all(self, remove_ops);
}

}  // namespace

void bind_dependencies(py::handle cls) {
    def_method(cls, "_remove_unused_const_ops", &remove_unused_const_ops);
    def_method(cls, "_remove_no_dep_ops", &remove_no_dep_ops);
    def_method(cls, "_gen_tensor_dependency", &gen_tensor_dependency);
}

}  // namespace npu::graphdef_driver
