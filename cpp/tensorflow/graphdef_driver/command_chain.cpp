// Chaining: the model's last command ends the chain (its next-command address becomes
// the end marker).
#include "host_names.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {

void close_command_chain(const Op& last_op) { driver::close_chain(name("instr_gen"), last_op, true); }

}  // namespace npu::graphdef_driver
