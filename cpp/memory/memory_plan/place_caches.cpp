#include "memory_plan.hpp"

namespace npu::memory {

void place_caches(const OperatorList& ops, memory::PlannerInterface& planner) {
    for (ir::Operator* op : ops)
        if (op->cache_size > 0) planner.place(0, "CACHE", op->cache_size, 0, true);
}

}  // namespace npu::memory
