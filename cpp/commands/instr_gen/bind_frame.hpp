// What the generator takes from other modules at import, and the MAC-array geometry
// it copies from the configuration.
#pragma once

#include "host/python_host.hpp"

namespace npu::instr::frame {

// Binds the numeric helpers, the address constants and `Config`, in that order.
void bind_imports(py::module_& m);
// Copies the MAC-array unit sizes from `Config` into module constants (read once).
void bind_constants(py::module_& m);

}  // namespace npu::instr::frame
