// Module functions that the operator families and the compile drivers call beside the
// five entries: the weight pruning and compression entries and the bandwidth totals.
#pragma once

#include "host/python_host.hpp"

namespace npu::instr::completions {

void bind(py::module_& m);

}  // namespace npu::instr::completions
