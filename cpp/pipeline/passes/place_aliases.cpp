/*
 * Each alias takes its holder's data address plus its own offset, so holders must have their
 * addresses first.
 */
#include "alias_targets.hpp"
#include "passes.hpp"

namespace npu::passes {

void place_aliases(ir::CompileGraph& g, const Settings&) {
    ChainWalks walks;
    for (ir::Operator* op : g.order())
        if (op->ref_mode != ir::RefMode::NoRef) op->data_addr = walks.address_holder(*op).data_addr + op->ref_addr_offset;
}

}  // namespace npu::passes
