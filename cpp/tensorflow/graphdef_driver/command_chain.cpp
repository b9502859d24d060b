// Chaining: the model's last command ends the chain (its next-command address becomes
// the end marker), through the command-word generator.
#include "host_names.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {

void close_command_chain(const Op& last_op) {
    name("instr_gen").attr("set_last_cmd")(op::command_kinds(last_op), op::commands(last_op), true);
}

}  // namespace npu::graphdef_driver
