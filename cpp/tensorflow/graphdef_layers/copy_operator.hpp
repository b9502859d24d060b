// OpsCopy, the copy the compile driver puts behind every model output: shape inference,
// the refusal of compile-time inputs and the Copy command request.
#pragma once

#include "common/pyhost.hpp"

namespace npu::graphdef {

// Binds the complete members of OpsCopy over the ones its class description holds.
void complete_copy_operator(py::module_& m);

}  // namespace npu::graphdef
