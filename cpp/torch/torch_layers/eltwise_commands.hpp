// The command plans of the PyTorch element-wise operators, in plain C++ over the lowering's
// element-wise and matrix-multiply forms: the activations (Silu as a sigmoid and a
// product), the one-input math, the power and the four arithmetic operators with their
// small-operand expansion and the fix-up of a small first operand. Each plan takes its
// operands' addresses as the memory plan placed them; a run places every command after the
// one before it, so the commands of one operator chain.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "lowering/elementwise.hpp"
#include "lowering/lowering.hpp"

namespace npu::torch_ops::eltwise {

using Shape = std::vector<int64_t>;
// The one command of a form as the lowering placed it (two tensors, or a tensor and a scalar).
using OneForm = std::variant<lower::BinaryForm, lower::ScalarForm>;

// ---- activations ----
// One Active command: "Relu" (with `relu_max_value`, 0 for none), "Selu", "Sigmoid", "Tanh".
lower::ActivationForm activation(lower::CommandRun& run, const std::string& calc_type, int64_t relu_max_value, int64_t data_addr,
                int64_t out_addr, const Shape& shape);
// x * sigmoid(x): the sigmoid into the scratch, then the input times the scratch.
void silu(lower::CommandRun& run, int64_t data_addr, int64_t tmp_addr, int64_t out_addr, const Shape& shape,
          const lower::Settings& s);

// Scratch bytes of a tensor of `shape` held as fp16: one element per output element.
int64_t fp16_scratch(const Shape& shape);

// ---- one-input math ----
// The command form of a one-command math type and its scalar (an fp16 code): "Exp", "Log"
// (TensorScalar, scalar 0), "Sqrt" (TensorScalar Pow 0.5), "Square" (ElementWise Mul of the
// input with itself), "Reciprocal" (TensorRScalar RDiv 1.0), "Neg" (TensorRScalar RSub 0.0);
// "Rsqrt" and "Abs" name no single form (empty).
struct UnaryForm {
    std::string cmd_op, calc_type;
    int64_t scalar = 0;
};
UnaryForm unary_form(const std::string& op_type);
// The one command of a form: "TensorScalar" or "TensorRScalar" with its scalar, or
// "ElementWise" with the input as both operands; any other form is refused.
OneForm unary_command(lower::CommandRun& run, const UnaryForm& f, int64_t data_addr, int64_t out_addr, const Shape& shape,
                   const lower::Settings& s);
// The commands of a math type: its one form, or Rsqrt (x^0.5 into the scratch, then 1 / it)
// and Abs ((x * x)^0.5 through the scratch).
void unary(lower::CommandRun& run, const std::string& op_type, int64_t data_addr, int64_t tmp_addr, int64_t out_addr,
           const Shape& shape, const lower::Settings& s);
// The scratch a math type needs: the intermediate tensor of Rsqrt and Abs, none otherwise.
int64_t unary_tmp_size(const std::string& op_type, const Shape& shape);

// x to the power of `exponent_code` (an fp16 code): one TensorScalar Pow.
lower::ScalarForm power(lower::CommandRun& run, int64_t exponent_code, int64_t data_addr, int64_t out_addr, const Shape& shape);

// ---- the two-operand arithmetic ----
// The expansion of a small operand by a matrix multiply: its [batch, 1] elements times a
// [1, out] row of ones.
struct Expansion {
    int64_t batch = 0, out = 0;
};
// For "ElementWise" the small operand spread over the output's trailing dimensions, for
// "TensorVector" its one element repeated along the last one; `name` and `op_type` name the
// operator in the refusal of a small operand the form cannot expand.
Expansion expansion_of(const std::string& cmd_op, const Shape& small_shape, const Shape& out_shape,
                       const std::string& name, const std::string& op_type);

// One arithmetic operator's plan: its form, its flags and the addresses its commands read.
struct ArithPlan {
    std::string op_type, cmd_op;  // "Add", "Sub", "Mul", "Div"; the command form
    bool expand = false;          // the small operand is first expanded by a matrix multiply
    bool negation = false, reciprocal = false;  // the result is x - y of the wrong order: 0 - it, 1 / it
    int small_index = 1;          // the small operand's position
    int64_t in0_addr = 0, in1_addr = 0, out_addr = 0, tmp_addr = 0;
    int64_t scalar = 0;           // the constant of a scalar form: the small operand's first fp16 code
    Shape shape;                  // the output's
    Expansion expansion;
    int64_t weight_addr = 0, weight_len = 0;  // the expansion's row of ones
};
// Whether a Sub or Div of `cmd_op` with the small operand at `small_index` computes its
// operands the wrong way round and takes a fix-up command.
bool needs_fix_up(const std::string& cmd_op, int small_index);
// The expansion (where planned), the arithmetic command and the fix-up (where planned);
// gives the arithmetic command as placed.
OneForm arithmetic(lower::CommandRun& run, const ArithPlan& p, const lower::Settings& s);
// The scratch of an arithmetic operator: the expanded operand, and the result before its
// fix-up (at least the output's `own_size` bytes); `held` where it needs neither.
int64_t arith_tmp_size(bool expand, const Expansion& e, bool fix_up, int64_t own_size, int64_t held);

}  // namespace npu::torch_ops::eltwise
