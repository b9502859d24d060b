// The frame every command-writing hook runs in, whichever front end's: an operator that
// writes nothing (computed at compile time, or a view of its input) is left as it is; any
// other gets a run at its first command word, filled with the compile's settings, as its
// commands and traffic. Plain C++.
#pragma once

#include "lowering/compile_context.hpp"
#include "lowering/lowering.hpp"

namespace npu::lower {

// `write(run, settings)` appends the operator's commands; false when it writes none.
template <class Write>
bool write_commands(ir::Operator& op, Write&& write) {
    if (writes_nothing(op)) return false;
    CommandRun run(op.cmd_addr);
    write(run, hook_settings(op));
    store_run(op, run);
    return true;
}

}  // namespace npu::lower
