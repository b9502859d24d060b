// The IR's bulk-value buffers (ir/bulk_values.hpp) under the names the TensorFlow operator
// families use. Their host form is host/bulk_values_host.hpp's.
#pragma once

#include "ir/bulk_values.hpp"

namespace npu::ops {

template <class T>
using Values = ir::Values<T>;
using ir::Float32Values;
using ir::FloatValues;
using ir::Word16Values;
using ir::WordValues;

}  // namespace npu::ops
