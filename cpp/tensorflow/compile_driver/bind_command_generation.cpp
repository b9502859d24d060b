// Command generation: every operator writes its words at the next CMD offset; operators
// named in DEBUG_TIME_OPS (and, with DUMP_OPS_TIME, every operator with words) are framed
// by begin and end TIME cursors; every command loses its next-address word (bit 17 marks
// the packed form), so the operators' commands lie back to back; the model's last command
// gets a next-address word back, holding the end marker.
#include <unordered_set>

#include "bind_module_names.hpp"
#include "bind_passes.hpp"

namespace npu::compile_driver {
namespace {

void frame_with_cursors(const Compile& c, const Op& o) {
    op::set_commands(o, c.timeline().attr("insert_time_cursor")(op::commands(o), op::name_object(o)));
    py::object kinds = op::command_kinds(o);
    kinds.attr("insert")(0, "time");
    kinds.attr("append")("time");
}

}  // namespace

void generate_commands(Compile& c) {
    Planner planner = c.planner();
    py::object instr_gen = name("instr_gen");
    const int64_t word_bytes = to_int(name("UINT_SIZE"), "UINT_SIZE");
    const std::vector<std::string>& debug = c.settings().debug_time_ops;
    const std::unordered_set<std::string> framed(debug.begin(), debug.end());
    Op last_with_words;
    for (const Op& o : c.op_list()) {
        op::set_cmd_addr(o, planner.space_size("CMD"));
        driver::at_node(o, [&] { op::write_commands(o); });
        if (framed.count(op::name(o))) frame_with_cursors(c, o);
        if (op::command_count(o) == 0) continue;
        if (c.settings().dump_ops_time) frame_with_cursors(c, o);
        op::set_commands(o, instr_gen.attr("remove_next_addr")(op::commands(o)));
        planner.place_commands(static_cast<int64_t>(op::command_count(o)) * word_bytes);
        last_with_words = o;
    }
    if (c.settings().dump_ops_time) c.timeline().attr("dump_ops")();
    if (!last_with_words) fail("[ERROR] the model has no operator with NPU commands: there is nothing to run");
    driver::close_chain(instr_gen, last_with_words, false);
}

}  // namespace npu::compile_driver
