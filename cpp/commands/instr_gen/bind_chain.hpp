// The host entries that finish a command stream (remove_next_addr, set_last_cmd): host
// lists read into words, edited by the plain C++ of command_chain.hpp.
#pragma once

#include "host/python_host.hpp"

namespace npu::instr::chain {

void bind(py::module_& m);

}  // namespace npu::instr::chain
