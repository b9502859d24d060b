/*
 * Reserves planner space for each operator's MCU structure, registers the content, and records the
 * resulting type id and address on the operator.
 */
#include "passes.hpp"

namespace npu::passes {

void place_mcu_structs(ir::CompileGraph& g, const Settings&, memory::PlannerInterface& planner,
                       firmware::RegistryInterface& registry, FailureNote* note) {
    for (ir::Operator* op : g.order()) {
        const ir::Operator::McuStructure s = at_operator(*op, note, [&] { return op->mcu_structure(); });
        // An operator with empty content takes no space and keeps its type id and address
        // unchanged.
        if (s.content.empty()) continue;
        const int64_t addr = planner.place_mcu_struct(static_cast<int64_t>(s.content.size()));
        op->mcu_type_id = registry.register_structure(s.type, s.content);
        op->mcu_struct_addr = addr;
    }
}

}  // namespace npu::passes
