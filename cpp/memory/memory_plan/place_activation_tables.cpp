#include "memory_plan.hpp"

namespace npu::memory {

void place_activation_tables(const OperatorList& ops, memory::PlannerInterface& planner) {
    for (ir::Operator* op : ops)
        if (op->act_table_size > 0) op->act_table_addr = planner.place(0, "WEIGHT", op->act_table_size, 0, true);
}

}  // namespace npu::memory
