#include "bind_driver_fields.hpp"

#include "bind_driver_passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::driver {

py::list DriverFields::ops() const { return driver_.attr("_ops"); }
OpList DriverFields::op_list() const { return driver::op_list(driver_.attr("_ops")); }
void DriverFields::set_ops(py::list ops) { py::setattr(driver_, "_ops", ops); }

ir::CompileGraph& DriverFields::graph() {
    graph_.assign_order(ir_operators(op_list()));
    return graph_;
}

void DriverFields::publish_order() {
    const std::vector<ir::Operator*> order = graph_.order();
    py::list kept(order.size());
    for (size_t i = 0; i < order.size(); ++i) kept[i] = host_of(*order[i]);
    py::list list = ops();
    if (PyList_SetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()), kept.ptr()) != 0) throw py::error_already_set();
}

Planner DriverFields::planner() const { return Planner(driver_.attr("_memory_planner")); }
void DriverFields::set_planner(py::object planner) { py::setattr(driver_, "_memory_planner", planner); }
Dependencies DriverFields::dependencies() const { return Dependencies(driver_.attr("_dependency_tracker")); }
References DriverFields::references() const { return References(driver_.attr("_reference_tracker")); }

void remove_unused_constants(DriverFields& d, const passes::Settings& s) {
    passes::remove_unused_constants(d.graph(), s);
    d.publish_order();
}

void map_tensor_dependencies(DriverFields& d, const passes::Settings& s) {
    Dependencies dependencies = d.dependencies();
    passes::map_tensor_dependencies(d.graph(), s, dependencies);
}

void remove_unread_operators(DriverFields& d, const passes::Settings& s) {
    Dependencies dependencies = d.dependencies();
    passes::remove_unread_operators(d.graph(), s, dependencies);
    d.publish_order();
}

void mark_constants(DriverFields& d, const passes::Settings& s) { passes::mark_constants(d.graph(), s); }

}  // namespace npu::driver
