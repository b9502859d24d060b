// The frame every command-writing hook runs in, whichever front end's: an operator that
// writes nothing (computed at compile time, or a view of its input) is left as it is; any
// other gets a run, filled with the compile's settings, as its commands and traffic. Plain C++.
#pragma once

#include <type_traits>

#include "lowering/compile_context.hpp"
#include "lowering/lowering.hpp"

namespace npu::lower {

// Where a hook's run goes: in place of the operator's commands and traffic, starting at its
// first command word (Replace), or behind the words it holds, its traffic added (Append: a
// writer that the driver calls again after clear_commands, or that follows another's words).
enum class Frame { Replace, Append };

namespace detail {
template <class Write>
void fill(CommandRun& run, const ir::Operator& op, Write& write) {
    if constexpr (std::is_invocable_v<Write&, CommandRun&>) write(run);
    else write(run, hook_settings(op));
}
}  // namespace detail

// `write(run, settings)` appends the operator's commands (`write(run)` for commands that
// read no setting: the settings are then not read); false when it writes none.
template <class Write>
bool write_commands(ir::Operator& op, Write&& write, Frame frame = Frame::Replace) {
    if (writes_nothing(op)) return false;
    CommandRun run = frame == Frame::Append ? continued_run(op) : CommandRun(op.cmd_addr);
    detail::fill(run, op, write);
    if (frame == Frame::Append) append_run(op, run);
    else store_run(op, run);
    return true;
}

// The commands `write(run)` writes from `cmd_addr`, for a host entry that returns them to its
// caller instead of storing them on an operator.
template <class Write>
CommandRun written_commands(int64_t cmd_addr, Write&& write) {
    CommandRun run(cmd_addr);
    write(run);
    return run;
}

}  // namespace npu::lower
