/*
 * Sorts the graph's operators into the groups the memory plan works on.
 */
#include "passes.hpp"

namespace npu::passes {

MemoryGroups memory_groups(const ir::CompileGraph& g, OperatorList inputs, OperatorList outputs) {
    MemoryGroups groups;
    groups.inputs = std::move(inputs);
    groups.outputs = std::move(outputs);
    groups.constants = const_operators(g);
    PointerSet<const ir::Operator> grouped;
    // The set only keeps these operators out of `other`; one found in two lists stays in both.
    for (const OperatorList* list : {&groups.inputs, &groups.outputs, &groups.constants})
        for (const ir::Operator* op : *list) grouped.insert(op);
    groups.all = g.order();
    for (ir::Operator* op : groups.all) {
        // Tested before `grouped`, so an output that is a view is listed under aliases too.
        if (op->ref_mode != ir::RefMode::NoRef) groups.aliases.push_back(op);
        else if (!grouped.contains(op)) groups.other.push_back(op);
    }
    return groups;
}

}  // namespace npu::passes
