#include "passes.hpp"

namespace npu::passes {
namespace {

// A consumer needs its input's constant unless it keeps a compile-time value of its own.
bool needs_input_value(ir::Operator& consumer) {
    const bool own_value = consumer.ref_mode == ir::RefMode::NoRef || consumer.ref_mode == ir::RefMode::OptiValueRef;
    return !consumer.is_content_prepared() || !own_value;
}

}  // namespace

void remove_unused_constants(ir::CompileGraph& g, const Settings&) {
    PointerSet<const ir::Operator> gone;
    for (ir::Operator* constant : const_operators(g)) {
        bool needed = false;
        for (ir::Operator* consumer : constant->output_operators())
            if ((needed = needs_input_value(*consumer))) break;
        if (!needed) gone.insert(constant);
    }
    g.remove_all(gone);
}

}  // namespace npu::passes
