// OpsBase, the bulk-value buffers and CompressInfo on the host.
#pragma once

#include "tensorflow/graphdef_layers/hook_support.hpp"
#include "tensorflow/graphdef_layers/operator.hpp"

namespace npu::ops {

NPU_INIT void bind_bulk_values(py::module_& m);
NPU_INIT void bind_operator_base(py::module_& m);

// True when every operator of `ops` has its value at compile time.
bool every_prepared(py::handle ops);

}  // namespace npu::ops
