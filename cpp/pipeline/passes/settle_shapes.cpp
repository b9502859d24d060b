#include "passes.hpp"

namespace npu::passes {

namespace {

// One operator's turn in a sweep: its shape and its readiness, then, once it has both,
// its content.
bool settle(ir::Operator& op, const ShapeSweeps& sweeps) {
    const bool shaped = sweeps.fed_shape && op.type_ == "Placeholder" ? op.feed_shape(sweeps.fed_shape(op))
                                                                      : op.gen_shape();
    const bool ready = !sweeps.ready || sweeps.ready(op);
    if (shaped && ready) op.prepare_content();
    return shaped && ready;
}

}  // namespace

void settle_shapes(ir::CompileGraph& g, const Settings&, const ShapeSweeps& sweeps, FailureNote* note) {
    // A sweep asks every pending operator for its shape, in order; an operator whose inputs
    // are not shaped yet answers false and waits for the next sweep. Every sweep must settle
    // at least one, else the graph never settles.
    OperatorList pending = g.order();
    if (pending.empty() && !sweeps.sweep_empty_order) return;
    do {
        OperatorList still;
        for (ir::Operator* op : pending)
            if (!at_operator(*op, note, [&] { return settle(*op, sweeps); })) still.push_back(op);
        if (still.size() == pending.size()) {
            if (sweeps.unsettled) sweeps.unsettled(still);
            fail("[BUG] generate op shape and exe info error");
        }
        pending.swap(still);
    } while (!pending.empty());
}

}  // namespace npu::passes
