#include "memory/memory_plan/alias_targets.hpp"
#include "passes.hpp"

namespace npu::passes {

void map_tensor_dependencies(ir::CompileGraph& g, const Settings&, DependencyMaps& maps) {
    const OperatorList ops = g.order();
    PointerSet<const ir::Operator> read;
    for (ir::Operator* op : ops)
        for (ir::Operator* input : op->input_operators()) {
            maps.add(*op, *input);
            read.insert(input);
        }
    // every alias that an operator reads folded into the operator that owns its tensor, in
    // one batch; an alias no one reads (its readers were constants, removed) keeps its own
    // entries, and the unread operators' removal takes it out
    std::vector<std::pair<ir::Operator*, ir::Operator*>> merges;
    memory::ChainWalks walks;
    for (ir::Operator* op : ops) {
        if (op->ref_mode == ir::RefMode::NoRef) continue;
        ir::Operator& owner = walks.tensor_owner(*op);
        if (read.contains(op)) merges.emplace_back(&owner, op);
    }
    maps.merge_all(merges);
}

}  // namespace npu::passes
