// The trial between the normal and the buddy plan (its steps are the plain passes of
// pipeline/passes), and the command layout and the chain's end.
#include <string>

#include "bind_driver_passes.hpp"

namespace npu::driver {
py::object plan_normal_or_buddy(Planner normal, py::handle memory_planner_class, const PlanRun& run) {
    run(normal);
    py::object allocated_info = normal.host().attr("get_tensor_allocated_memory_info")();
    const int64_t normal_data = normal.space_size("DATA");
    Planner buddy(memory_planner_class("BUDDY", allocated_info));
    run(buddy);
    if (buddy.space_size("DATA") > normal_data) {
        normal.reset();
        run(normal);
        return normal.host();
    }
    return buddy.host();
}

Op lay_out_commands(const OpList& ops, Planner& planner, int64_t word_bytes) {
    Op last_with_words;
    for (const Op& o : ops) {
        op::set_cmd_addr(o, planner.space_size("CMD"));
        at_node(o, [&] { op::write_commands(o); });
        const int64_t words = static_cast<int64_t>(op::command_count(o));
        if (words > 0) {
            planner.place_commands(words * word_bytes);
            last_with_words = o;
        }
    }
    if (!last_with_words) fail("[ERROR] the model has no operator with NPU commands: there is nothing to run");
    return last_with_words;
}

void close_chain(py::handle instr_gen, const Op& last_op, bool has_next_addr) {
    instr_gen.attr("set_last_cmd")(op::command_kinds(last_op), op::commands(last_op), has_next_addr);
}

}  // namespace npu::driver
