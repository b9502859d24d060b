#include <string>

#include "common/address_spaces.hpp"
#include "memory_plan.hpp"

namespace npu::memory {

void place_dynamic(const OperatorList& ops, DependencyMaps& maps, memory::PlannerInterface& planner) {
    for (ir::Operator* op : ops) {
        op->data_addr = planner.place(op->uid, "DATA", op->size(), static_cast<int64_t>(maps.reader_count(*op)),
                                      op->is_resident());
        if (op->tmp_size > 0) op->tmp_addr = planner.place_scratch(op->tmp_size);
        for (ir::Operator* producer : maps.producers(*op)) {
            const std::string space = space_of_role(producer->io_type());
            planner.release(space == "DATA" ? producer->uid : 0, space);
        }
        planner.release_scratch();
    }
}

}  // namespace npu::memory
