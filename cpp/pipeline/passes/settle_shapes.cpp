#include <string>

#include "common/address_spaces.hpp"
#include "common/shape_math.hpp"
#include "passes.hpp"

namespace npu::passes {

namespace {

// Refuses an output that no address space can hold: its elements at the device's fp16 size
// (two bytes, the least any tensor takes there) beyond the space's bytes. A shape a model
// declares (a Tile's multiples, a TensorArray's size) may ask for any number of elements;
// no command is written for it.
void check_output_fits(ir::Operator& op) {
    const std::optional<ir::Shape>& shape = op.shape_;
    if (!shape) return;
    int64_t elements = 1;
    bool overflow = false;
    for (int64_t d : *shape)
        if (d > 0 && __builtin_mul_overflow(elements, d, &elements)) overflow = true;
    if (overflow || elements > SPACE_BYTES / 2)
        fail("[ERROR] " + op.name_ + " " + op.type_ + " output shape " + list_text(*shape) +
             " needs more than the " + std::to_string(SPACE_BYTES) + " bytes an NPU address space holds");
}

// One operator's turn in a sweep: its shape and its readiness, then, once it has both,
// its content.
bool settle(ir::Operator& op, const ShapeSweeps& sweeps) {
    const bool shaped = sweeps.fed_shape && op.type_ == "Placeholder" ? op.feed_shape(sweeps.fed_shape(op))
                                                                      : op.gen_shape();
    if (shaped) check_output_fits(op);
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
