#pragma once

#include "host/python_host.hpp"

namespace npu::instr {

// Prunes a flat numpy array or a list in place and returns it.
py::object prune_host(py::object value, py::object prune_ratio);

}  // namespace npu::instr
