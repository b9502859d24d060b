#pragma once

#include "host/python_host.hpp"

namespace npu::instr::tiling {

// Creates `OPCmd` on `m`.
py::object create_op_cmd(py::module_& m);

}  // namespace npu::instr::tiling
