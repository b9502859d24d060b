// Shapes and compile-time contents, settled in sweeps by the plain pass on the driver's
// operators; a placeholder is shaped through its feed_shape hook with the shape the driver
// feeds it.
#include "bind_driver_passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::driver {

namespace {

void name_node_if_missing(const ir::Operator& op, const std::string& message) {
    if (message_kind(message) == MessageKind::refusal && message.find(op.name_) == std::string::npos)
        print_line("[ERROR] at node " + op.name_ + " (" + op.type_ + "):");
}

// A fed shape as the host gives it: a sequence of dimensions, or None for none.
std::optional<ir::Shape> shape_or_none(py::handle fed) {
    if (fed.is_none()) return std::nullopt;
    return to_int_vector(fed, "shape dimension");
}

}  // namespace

void NodeNote::failed_at(ir::Operator& op) {
    try {
        throw;
    } catch (py::error_already_set& e) {
        name_node_if_missing(op, str_of(e.value()));
    } catch (const Error& e) {
        name_node_if_missing(op, e.what());
    } catch (...) {
    }
}

void settle_shapes(const OpList& ops, const FedShape& fed_shape, bool sweep_empty_list, passes::FailureNote* note) {
    ir::CompileGraph graph;
    graph.assign_order(ir_operators(ops));
    passes::ShapeSweeps sweeps;
    sweeps.fed_shape = [&](ir::Operator& op) { return shape_or_none(fed_shape(Op(op))); };
    sweeps.sweep_empty_order = sweep_empty_list;
    NodeNote node_note;
    passes::settle_shapes(graph, passes::Settings{}, sweeps, note ? note : &node_note);
}

void refuse_empty_outputs(const OpList& ops, const std::vector<std::string>& outputs) {
    ir::CompileGraph graph;
    graph.assign_order(ir_operators(ops));
    passes::refuse_empty_outputs(graph, outputs);
}

}  // namespace npu::driver
