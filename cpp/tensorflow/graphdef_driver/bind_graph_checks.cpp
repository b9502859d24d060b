// Checks of the loaded graph against what the compiler supports and the configuration.
#include <set>
#include <string>
#include <vector>

#include "host_names.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {
namespace {

std::string shape_text(py::handle shape) {
    if (shape.is_none()) return "None";
    py::list dims;
    for (py::handle d : shape) dims.append(d);
    return str_of(dims);
}

bool same_shape(py::handle a, py::handle b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    std::vector<py::object> x = host_items(a), y = host_items(b);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (!x[i].equal(y[i])) return false;
    return true;
}

}  // namespace

bool check_operation_types(py::handle nodes) { return driver::check_operation_types(nodes, name("OpsFactory")); }

void require_operation_types(py::handle nodes) { driver::require_operation_types(nodes, name("OpsFactory")); }

bool check_graph_inputs(py::handle nodes, py::handle input_ops) { return driver::check_graph_inputs(nodes, input_ops); }

void check_states(const OpList& inputs, const OpList& outputs) {
    const size_t state_len = inputs.empty() ? 0 : inputs.size() - 1;
    const size_t pairs = std::min(state_len, outputs.size());
    for (size_t k = 0; k < pairs; ++k) {
        const Op &in = inputs[k + 1], &out = outputs[k];
        py::object in_shape = op::shape(in), out_shape = op::shape(out);
        if (!same_shape(in_shape, out_shape))
            fail("[ERROR] state " + op::name(in) + "(" + shape_text(in_shape) + ") and " + op::name(out) + "(" +
                 shape_text(out_shape) + ") not match");
    }
}

}  // namespace npu::graphdef_driver
