// The entry functions through which callers reach a command class by a short key:
// gen_op_cmd (commands), update_weights (weight layout), get_tmp_size (scratch size).
#pragma once

#include "host/python_host.hpp"

namespace npu::instr::dispatch {

void bind(py::module_& m);

}  // namespace npu::instr::dispatch
