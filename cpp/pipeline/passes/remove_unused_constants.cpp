#include "passes.hpp"

namespace npu::passes {
namespace {

// A consumer needs its input's constant unless it keeps a compile-time value of its own
// and its data lies elsewhere: a view of the constant (an omitted permute of it, say) keeps
// its own value but reads its data in the constant's memory.
bool needs_input_value(ir::Operator& consumer, const ir::Operator& constant) {
    if (consumer.alias_target() == &constant) return true;
    const bool own_value = consumer.ref_mode == ir::RefMode::NoRef || consumer.ref_mode == ir::RefMode::OptiValueRef;
    return !consumer.is_content_prepared() || !own_value;
}

}  // namespace

void remove_unused_constants(ir::CompileGraph& g, const Settings&) {
    PointerSet<const ir::Operator> gone;
    for (ir::Operator* constant : const_operators(g)) {
        bool needed = false;
        for (ir::Operator* consumer : constant->output_operators())
            if ((needed = needs_input_value(*consumer, *constant))) break;
        if (!needed) gone.insert(constant);
    }
    g.remove_all(gone);
}

}  // namespace npu::passes
