#include "bind_driver_fields.hpp"

#include "bind_driver_passes.hpp"

namespace npu::driver {

py::list DriverFields::ops() const { return driver_.attr("_ops"); }
OpList DriverFields::op_list() const { return driver::op_list(driver_.attr("_ops")); }
void DriverFields::set_ops(py::list ops) { py::setattr(driver_, "_ops", ops); }
void DriverFields::remove_ops(const OpSet& gone) { remove_from_list(ops(), gone); }

Planner DriverFields::planner() const { return Planner(driver_.attr("_memory_planner")); }
void DriverFields::set_planner(py::object planner) { py::setattr(driver_, "_memory_planner", planner); }
Dependencies DriverFields::dependencies() const { return Dependencies(driver_.attr("_dependency_tracker")); }
References DriverFields::references() const { return References(driver_.attr("_reference_tracker")); }

void remove_unused_constants(DriverFields& d) { d.remove_ops(unused_constants(d.op_list())); }

void map_tensor_dependencies(DriverFields& d) {
    Dependencies dependencies = d.dependencies();
    References references = d.references();
    build_dependencies(d.op_list(), dependencies, references);
}

void remove_unread_operators(DriverFields& d) {
    Dependencies dependencies = d.dependencies();
    d.remove_ops(operators_without_readers(d.op_list(), dependencies));
}

}  // namespace npu::driver
