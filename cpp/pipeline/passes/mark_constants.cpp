/*
 * Picks out the operators that have prepared content and own their tensor, and gives them the
 * constant role.
 */
#include "passes.hpp"

namespace npu::passes {

bool is_constant(ir::Operator& op) { return op.is_content_prepared() && op.ref_mode == ir::RefMode::NoRef; }

OperatorList const_operators(const ir::CompileGraph& g) {
    OperatorList out;
    for (ir::Operator* op : g.order())
        if (is_constant(*op)) out.push_back(op);
    return out;
}

void mark_constants(ir::CompileGraph& g, const Settings&) {
    for (ir::Operator* op : const_operators(g)) op->io_type_ = ir::IoRole::Const;
}

}  // namespace npu::passes
