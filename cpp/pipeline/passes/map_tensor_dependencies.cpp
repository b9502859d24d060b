#include "memory/memory_plan/alias_targets.hpp"
#include "passes.hpp"

namespace npu::passes {

void map_tensor_dependencies(ir::CompileGraph& g, const Settings&, DependencyMaps& maps) {
    const OperatorList ops = g.order();
    for (ir::Operator* op : ops)
        for (ir::Operator* input : op->input_operators()) maps.add(*op, *input);
    // every alias folded into the operator that owns its tensor, in one batch
    std::vector<std::pair<ir::Operator*, ir::Operator*>> merges;
    memory::ChainWalks walks;
    for (ir::Operator* op : ops)
        if (op->ref_mode != ir::RefMode::NoRef) merges.emplace_back(&walks.tensor_owner(*op), op);
    maps.merge_all(merges);
}

}  // namespace npu::passes
