#include "alias_targets.hpp"
#include "memory_plan.hpp"

namespace npu::memory {

void place_aliases(const OperatorList& ops) {
    ChainWalks walks;
    for (ir::Operator* op : ops)
        if (op->ref_mode != ir::RefMode::NoRef) op->data_addr = walks.address_holder(*op).data_addr + op->ref_addr_offset;
}

}  // namespace npu::memory
