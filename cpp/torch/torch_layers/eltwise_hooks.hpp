// The one-input element-wise families' hook bodies (the activations, the one-input math of
// UnitaryBase, Pow) over the IR operator. Plain C++; bind_ops_activation.cpp,
// bind_ops_unary.cpp and bind_ops_pow.cpp register the classes, and fold an operator whose
// input is known with PyTorch's own function.
#pragma once

#include <cstdint>
#include <string>

#include "eltwise_commands.hpp"
#include "ir/operator.hpp"
#include "lowering/request_record.hpp"
#include "lowering/weight_request.hpp"

namespace npu::torch_ops {

// The output keeps input 0's dimensions, its size in the compile's element size.
void keep_input_dims(ir::Operator& op);

// ---- activations ----
// One Active command of `calc_type` ("Relu", "Selu", "Sigmoid", "Tanh"; `relu_bound` the
// Relu's bound, -1 for none), recorded in `request`; nothing for an operator that writes none.
void activation_write_op_cmd(ir::Operator& op, const std::string& calc_type, int64_t relu_bound,
                             lower::RequestRecord& request);
// Silu: the sigmoid into the scratch (one fp16 element per output element), then the
// input times it.
void silu_acquire_tmp_size(ir::Operator& op);
void silu_write_op_cmd(ir::Operator& op);
// PRelu: one Active command over the data (input 0) and the slope tensor (input 1).
void prelu_write_op_cmd(ir::Operator& op, lower::WeightStore& weights, lower::RequestRecord& request);

// ---- one-input math ----
// The one command of the form `f` (`f.cmd_op` the IR operator's), recorded in `request`.
void unary_write_op_cmd(ir::Operator& op, const eltwise::UnaryForm& f, lower::RequestRecord& request);
// Rsqrt and Abs: two commands through a scratch of one fp16 element per output element.
void two_step_acquire_tmp_size(ir::Operator& op);
void two_step_write_op_cmd(ir::Operator& op);

// ---- Pow ----
// One TensorScalar Pow whose scalar is the fp16 code of `exponent`.
void pow_write_op_cmd(ir::Operator& op, double exponent, lower::RequestRecord& request);

}  // namespace npu::torch_ops
