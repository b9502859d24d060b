// Shapes and compile-time contents, settled in sweeps: an operator waits for the shapes of
// its inputs, and the list need not be in dependency order.
#include "bind_driver_passes.hpp"

namespace npu::driver {

namespace {

void name_node_if_missing(const ir::Operator& op, const std::string& message) {
    if (message.rfind("[ERROR] ", 0) == 0 && message.find(op.name_) == std::string::npos)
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

void settle_shapes(const OpList& ops, const FedShape& fed_shape, bool sweep_empty_list) {
    // A sweep asks every pending operator for its shape, in list order; an operator that
    // answers settles its content at once. Every sweep must settle at least one.
    OpList pending = ops;
    if (pending.empty() && !sweep_empty_list) return;
    do {
        OpList still;
        for (const Op& o : pending) {
            const bool settled = at_node(o, [&] {
                const bool shaped = op::type(o) == "Placeholder" ? op::feed_shape(o, shape_or_none(fed_shape(o)))
                                                                 : op::gen_shape(o);
                if (shaped) op::prepare_content(o);
                return shaped;
            });
            if (!settled) still.push_back(o);
        }
        if (still.size() == pending.size()) fail("[BUG] generate op shape and exe info error");
        pending.swap(still);
    } while (!pending.empty());
}

}  // namespace npu::driver
