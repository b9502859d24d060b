// The memory passes: static, read-only and dynamic placement, the trial between the
// normal and the buddy plan, and the aliases.
#include <string>

#include "common/address_spaces.hpp"
#include "bind_driver_passes.hpp"

namespace npu::driver {
namespace {

// The DATA id of a scratch region that the static pass reserves: never released, so the
// id only keeps it apart from the operators' tensors (ids 0 and up) and from the
// planner's released scratch (-1) and ignored blocks (-2).
constexpr int64_t RESERVED_SCRATCH_ID = -3;

const char* static_space(const std::string& io_type, bool is_weight) {
    if (io_type == "in") return "DATA_IN";
    if (io_type == "separate_out") return "DATA_OUT";
    if (is_weight) return "WEIGHT";
    if (io_type == "const_cache") return "WEIGHT_CACHE";
    return space_of_role(io_type);
}

bool is_data(const char* space) { return std::string(space) == "DATA"; }

}  // namespace

void place_static(const OpList& ops, Dependencies& dependencies, Planner& planner, bool is_weight) {
    for (const Op& o : ops) {
        const char* space = static_space(op::io_type(o), is_weight);
        const int64_t readers = is_data(space) ? dependencies.reader_count(o) : 0;
        op::set_data_addr(o, planner.place(op::uid(o), space, op::size(o), readers, op::is_resident(o)));
        const int64_t scratch = op::tmp_size(o);
        if (scratch > 0) op::set_tmp_addr(o, planner.place(RESERVED_SCRATCH_ID, "DATA", scratch, 0, true));
    }
}

void place_read_only(const OpList& ops, Dependencies& dependencies, Planner& planner, const char* role) {
    for (const Op& o : ops) {
        const int64_t size = op::ro_size(o);
        if (size > 0) op::set_read_only_place(o, planner.place(-2, "WEIGHT", size, 0, true), role);
    }
}

void place_dynamic(const OpList& ops, Dependencies& dependencies, Planner& planner) {
    for (const Op& o : ops) {
        op::set_data_addr(o, planner.place(op::uid(o), "DATA", op::size(o), dependencies.reader_count(o), op::is_resident(o)));
        const int64_t scratch = op::tmp_size(o);
        if (scratch > 0) op::set_tmp_addr(o, planner.place_scratch(scratch));
        for (const Op& producer : dependencies.producers(o)) {
            const char* space = space_of_role(op::io_type(producer));
            planner.release(is_data(space) ? op::uid(producer) : 0, space);
        }
        planner.release_scratch();
    }
}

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

void place_aliases(const OpList& ops, References& references) {
    for (const Op& o : ops)
        if (!op::owns_tensor(o)) op::set_data_addr(o, op::data_addr(references.addr_target(o)) + op::ref_addr_offset(o));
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
