// Checks of the loaded graph against what the compiler supports (the operation factory, a
// host object) and the configuration; the state pairs are the plain check (state_pairs.cpp).
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "roles.hpp"

namespace npu::graphdef_driver {
bool check_operation_types(py::handle nodes) { return driver::check_operation_types(nodes, name("OpsFactory")); }

void require_operation_types(py::handle nodes) { driver::require_operation_types(nodes, name("OpsFactory")); }

bool check_graph_inputs(py::handle nodes, py::handle input_ops) { return driver::check_graph_inputs(nodes, input_ops); }

void check_states(const OpList& inputs, const OpList& outputs) {
    check_state_pairs(driver::ir_operators(inputs), driver::ir_operators(outputs));
}

}  // namespace npu::graphdef_driver
