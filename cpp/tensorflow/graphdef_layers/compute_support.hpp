// What the compute families (convolution, matrix multiply, pooling, reduction, batch
// norm) share: addresses of requests, the lowering's settings, and the bias values a
// request carries. Plain C++.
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

// The relative address of `offset` in the space of the role `io_type`.
inline int64_t role_addr(const std::string& io_type, int64_t offset) { return lower::role_address(io_type, offset); }
// The relative address of `offset` in the named space ("DATA", "CMD", ...).
inline int64_t space_addr(const char* space, int64_t offset) { return lower::space_address(space, offset); }

// The settings the lowering runs with for a hook of `op`: those of its compile (the
// command generator's copy of the MAC-array and transpose geometry, the compression and
// channel-unit switches).
inline lower::Settings lowering_settings(const ir::Operator& op) { return lower::hook_settings(op); }

using lower::store_run;

// The shape of input `index`; a missing shape is an internal error (shape inference ran).
inline const Shape& shape_of(const ir::Operator& op, size_t index) { return input_shape(op, index); }

// The bias values a request carries: the constant's own, or those it had before a
// layout took them into a stream and emptied it.
inline const ir::ValueSlot& bias_values(ir::Operator& bias) { return lower::unlaid_or_value(bias); }

}  // namespace npu::ops
