// Window pooling, planned once for every front end: the form a window pooling becomes and
// its commands. Plain C++ over the IR operator.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "ir/operator.hpp"
#include "lowering/copy.hpp"
#include "lowering/data_move.hpp"
#include "lowering/pooling.hpp"

namespace npu::lower::ops {

// A window pooling of the channels-last `in` (input `data` of `op`) by `kernel_h` x
// `kernel_w`: one Pool command per group of channels, or for a 1 x 1 maximum (every
// element its own maximum) one copy of the whole tensor; the operator's commands. Gives the
// form written, none when the operator writes nothing.
using WindowForm = std::variant<PoolForm, CopyForm>;
std::optional<WindowForm> write_pool_commands(ir::Operator& op, ir::Operator& data, bool average, const Shape& in,
                                              int64_t kernel_h, int64_t kernel_w);

}  // namespace npu::lower::ops
