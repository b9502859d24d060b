// The commands of the PyTorch pooling, reduction and upsampling operators, over the IR
// operator and its input: where the operator writes nothing (computed at compile time, or
// a view) nothing is written; otherwise its commands go through the lowering, each placed
// behind the one before from the operator's command address, and become the operator's.
// Plain C++.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "ir/operator.hpp"
#include "lowering/copy.hpp"
#include "lowering/ops/pooling.hpp"
#include "lowering/pooling.hpp"
#include "reduce_axes.hpp"
#include "upsample_plan.hpp"

namespace npu::torch_ops::commands {

// A window pooling is the lowering's plan (lowering/ops/pooling.hpp: write_pool_commands).
using lower::ops::WindowForm;

// The scratch of a reduction's passes (none for a reduction over no axis).
int64_t reduction_tmp_size(const reduce::Passes& p);
// A reduction of `reduce_type` ("Sum", "Mean") in `p`'s passes, the first reading the input
// and the last writing the output, the others through the scratch; with no pass (a scalar)
// the input copied whole. False when the operator writes nothing.
bool reduction(ir::Operator& op, ir::Operator& data, const std::string& reduce_type, const reduce::Passes& p,
               const ir::Shape& in);

// Nearest upsampling by the plan's copies and transposes, the scratch at the operator's
// temporary buffer. The second transpose's batch is checked first: nothing is written past it.
bool upsample(ir::Operator& op, ir::Operator& data, const upsample::Plan& p);

}  // namespace npu::torch_ops::commands
