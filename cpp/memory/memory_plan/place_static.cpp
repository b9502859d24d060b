#include <string>

#include "common/address_spaces.hpp"
#include "memory_plan.hpp"

namespace npu::memory {
namespace {

// The DATA id of a scratch region that the static pass reserves: never released, so the
// id only keeps it apart from the operators' tensors (ids 0 and up) and from the
// planner's released scratch (-1) and ignored blocks (-2).
constexpr int64_t RESERVED_SCRATCH_ID = -3;

const char* static_space(const std::string& io_type, bool as_weights) {
    if (io_type == "in") return "DATA_IN";
    if (io_type == "separate_out") return "DATA_OUT";
    if (as_weights) return "WEIGHT";
    if (io_type == "const_cache") return "WEIGHT_CACHE";
    return space_of_role(io_type);
}

}  // namespace

void place_static(const OperatorList& ops, DependencyMaps& maps, memory::PlannerInterface& planner, bool as_weights) {
    for (ir::Operator* op : ops) {
        const std::string space = static_space(op->io_type(), as_weights);
        const int64_t readers = space == "DATA" ? static_cast<int64_t>(maps.reader_count(*op)) : 0;
        op->data_addr = planner.place(op->uid, space, op->size(), readers, op->is_resident());
        if (op->tmp_size > 0) op->tmp_addr = planner.place(RESERVED_SCRATCH_ID, "DATA", op->tmp_size, 0, true);
    }
}

}  // namespace npu::memory
