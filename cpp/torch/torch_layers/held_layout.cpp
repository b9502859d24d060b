/*
 * Hands an input's recorded layout on to the operator, failing if none was recorded.
 */
#include "held_layout.hpp"

#include "op_support.hpp"

namespace npu::torch_ops {

void follow_input_layout(ir::Operator& op, size_t index) {
    held_layout(op).record_layout(held_layout(input_at(op, index)).layout_axes());
}

}  // namespace npu::torch_ops
