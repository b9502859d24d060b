// Checks of a completed command request at the entry of gen_op_cmd, before any word is
// built: the command address, the output scale and the dimensions that the kind's
// descriptor names. Keys a request lacks are left for the kind's own reading to report.
#pragma once

#include "command_descriptor.hpp"
#include "host/python_host.hpp"

namespace npu::instr {

// Fails with an "[ERROR] " line for a negative "cmd_addr", an "out_scale" that is not a
// number, infinite or negative, or a dimension that is negative or 2^32 or more.
void check_request(const CommandDescriptor& kind, py::handle attrs);

}  // namespace npu::instr
