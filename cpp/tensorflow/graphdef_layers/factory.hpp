// OpsFactory: the operation types the compiler takes, their operator classes and
// their support notes.
#pragma once

#include "host/python_host.hpp"

namespace npu::ops {

NPU_INIT void bind_factory(py::module_& m);

}  // namespace npu::ops
