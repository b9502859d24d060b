// The bulk-value buffers as host objects (host/bulk_values_host.hpp), under the names the
// TensorFlow operator families use. Host edge.
#pragma once

#include "host/bulk_values_host.hpp"

namespace npu::ops {

template <class T>
using Values = ir::Values<T>;
using ir::Float32Values;
using ir::FloatValues;
using ir::Word16Values;
using ir::WordValues;

using npu::buffer_of;
using npu::bulk_count;
using npu::doubles_of;
using npu::float_values;
using npu::host_keeper;
using npu::visit_buffer;
using npu::word16_values;
using npu::word_values;

}  // namespace npu::ops
