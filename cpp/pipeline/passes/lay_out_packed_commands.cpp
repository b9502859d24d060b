#include <unordered_set>

#include "commands/instr_gen/command_chain.hpp"
#include "common/data_formats.hpp"
#include "common/shape_math.hpp"
#include "passes.hpp"

namespace npu::passes {
namespace {

// The next cursor pair around the operator's words, "time" around its kinds.
void frame_with_cursors(ir::Operator& op, timeline::TimeCursorInterface* cursors) {
    if (!cursors) fail("[BUG] " + op.name_ + " is to be framed by time cursors, but the compile has no timeline");
    timeline::CursorWords pair = cursors->next_cursor_pair(op.name_);
    pair.begin.insert(pair.begin.end(), op.cmd_words.begin(), op.cmd_words.end());
    pair.begin.insert(pair.begin.end(), pair.end.begin(), pair.end.end());
    op.cmd_words = std::move(pair.begin);
    op.cmd_kinds.insert(op.cmd_kinds.begin(), "time");
    op.cmd_kinds.emplace_back("time");
}

// The packed stream lists one kind per command, in order: an operator that names its
// request's kind alone (a matrix multiply behind the copies of its run-time weight) has
// the kinds of all its words listed.
void list_every_command(ir::Operator& op) {
    const std::vector<std::string_view> kinds = instr::chain::command_kinds(op.cmd_words);
    op.cmd_kinds.assign(kinds.begin(), kinds.end());
}

}  // namespace

ir::Operator* lay_out_packed_commands(ir::CompileGraph& g, const Settings&, memory::PlannerInterface& planner,
                                      const TimeFraming& framing, timeline::TimeCursorInterface* cursors,
                                      FailureNote* note) {
    const std::unordered_set<std::string> named(framing.names.begin(), framing.names.end());
    ir::Operator* last = nullptr;
    for (ir::Operator* op : g.order()) {
        op->cmd_addr = planner.space_size("CMD");
        at_operator(*op, note, [&] { op->write_op_cmd(); });
        if (!op->cmd_words.empty()) list_every_command(*op);
        if (named.count(op->name_)) frame_with_cursors(*op, cursors);
        if (op->cmd_words.empty()) continue;
        if (framing.every) frame_with_cursors(*op, cursors);
        op->cmd_words = instr::chain::remove_next_addr(op->cmd_words);
        planner.place_commands(checked_mul(static_cast<int64_t>(op->cmd_words.size()), UINT_SIZE));
        last = op;
    }
    return last;
}

}  // namespace npu::passes
