#pragma once

#include "host/python_host.hpp"
#include "native_api.hpp"

namespace npu::native {

// A new CmdConfig from Config: unit sizes by NPU_UNIT, the switches and the settings
// the library takes.
py::object get_cmd_para();

}  // namespace npu::native
