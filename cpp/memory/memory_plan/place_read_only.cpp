#include "memory_plan.hpp"

namespace npu::memory {

void place_read_only(const OperatorList& ops, memory::PlannerInterface& planner, const char* role) {
    for (ir::Operator* op : ops) {
        if (op->ro_size <= 0) continue;
        op->ro_addr = planner.place(-2, "WEIGHT", op->ro_size, 0, true);
        op->ro_type = role;
    }
}

}  // namespace npu::memory
