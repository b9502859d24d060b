/*
 * Lays the operators' command words end to end in CMD: each operator gets its address before it
 * writes, and its words take their space after.
 */
#include "common/data_formats.hpp"
#include "common/shape_math.hpp"
#include "passes.hpp"

namespace npu::passes {

ir::Operator& last_with_commands(ir::Operator* last) {
    if (!last) fail("[ERROR] the model has no operator with NPU commands: there is nothing to run");
    return *last;
}

ir::Operator& lay_out_commands(ir::CompileGraph& g, const Settings&, memory::PlannerInterface& planner,
                               FailureNote* note) {
    ir::Operator* last = nullptr;
    for (ir::Operator* op : g.order()) {
        op->cmd_addr = planner.space_size("CMD");
        at_operator(*op, note, [&] { op->write_op_cmd(); });
        // An operator without words takes no space, so the next one gets the same address.
        if (op->cmd_words.empty()) continue;
        planner.place_commands(checked_mul(static_cast<int64_t>(op->cmd_words.size()), UINT_SIZE));
        last = op;
    }
    return last_with_commands(last);
}

}  // namespace npu::passes
