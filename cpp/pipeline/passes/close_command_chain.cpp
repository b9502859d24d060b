/*
 * Closes the command chain through the last operator's final kind, refusing an empty kind list
 * before back() reads it.
 */
#include "commands/instr_gen/command_chain.hpp"
#include "passes.hpp"

namespace npu::passes {

void close_command_chain(ir::Operator& last, bool has_next_addr) {
    if (last.cmd_kinds.empty()) fail_index("list index out of range: " + last.name_ + " has no command kinds");
    instr::chain::set_last_command(last.cmd_kinds.back(), last.cmd_words, has_next_addr);
}

}  // namespace npu::passes
