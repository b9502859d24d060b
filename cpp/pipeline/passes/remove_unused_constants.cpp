#include "passes.hpp"

namespace npu::passes {
namespace {

// Whether `consumer` is a view of `op` that holds its value at compile time (a reshape of
// a constant, or a layout permute of it that moves nothing): its readers read the
// constant's memory through it, so the constant is read where they read the view.
bool is_value_view(ir::Operator& consumer, const ir::Operator& op) {
    const bool view = consumer.ref_mode == ir::RefMode::ValueRef || consumer.ref_mode == ir::RefMode::OptiValueRef;
    return consumer.alias_target() == &op && view && consumer.is_content_prepared();
}

// A consumer needs its input's constant unless it keeps a compile-time value of its own
// and its data lies elsewhere: a view of the constant (an omitted permute of it, say) keeps
// its own value but reads its data in the constant's memory.
bool needs_input_value(ir::Operator& consumer, const ir::Operator& constant) {
    if (consumer.alias_target() == &constant) return true;
    // A view of another constant, its value known while compiling (a reshape of a constant
    // folded once for two readers of one range): its other inputs (the shape) were read
    // while compiling, and no command reads their memory.
    if (ir::Operator* target = consumer.alias_target(); target && is_value_view(consumer, *target)) return false;
    const bool own_value = consumer.ref_mode == ir::RefMode::NoRef || consumer.ref_mode == ir::RefMode::OptiValueRef;
    return !consumer.is_content_prepared() || !own_value;
}

// Whether the memory of `op` is read: by a consumer that needs it, or through a view of it
// (read by some operator) whose own readers need it. The views that nobody needs such are
// collected in `views`, to leave with the constant: a parameter reshaped and then
// transposed while compiling (`x @ w.reshape(16, 16)`) kept its values in the image beside
// the transpose's, which is all its product reads.
bool memory_read(ir::Operator& op, std::vector<ir::Operator*>& views) {
    for (ir::Operator* consumer : op.output_operators()) {
        if (is_value_view(*consumer, op) && !consumer->output_operators().empty()) {
            if (memory_read(*consumer, views)) return true;
            views.push_back(consumer);
            continue;
        }
        if (needs_input_value(*consumer, op)) return true;
    }
    return false;
}

}  // namespace

void remove_unused_constants(ir::CompileGraph& g, const Settings&) {
    PointerSet<const ir::Operator> gone;
    for (ir::Operator* constant : const_operators(g)) {
        std::vector<ir::Operator*> views;
        if (memory_read(*constant, views)) continue;
        gone.insert(constant);
        for (ir::Operator* view : views) gone.insert(view);
    }
    g.remove_all(gone);
}

}  // namespace npu::passes
