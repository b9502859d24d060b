// What the compute families (convolution, matrix multiply, pooling, reduction, batch
// norm) share over the lowering's helpers: input shapes and the bias values a request
// carries. Plain C++.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "common/shape_math.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/lowering.hpp"
#include "lowering/weight_request.hpp"
#include "lowering/weights.hpp"
#include "tensorflow/graphdef_layers/hook_support.hpp"
#include "tensorflow/graphdef_layers/operator.hpp"

namespace npu::ops {


// The shape of input `index`; a missing shape is an internal error (shape inference ran).
inline const Shape& shape_of(const ir::Operator& op, size_t index) { return input_shape(op, index); }

// The bias values a request carries: the constant's own, or those it had before a
// layout took them into a stream and emptied it.
inline const ir::ValueSlot& bias_values(ir::Operator& bias) { return lower::unlaid_or_value(bias); }

}  // namespace npu::ops
