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
#include "lowering/ops/arithmetic.hpp"
#include "lowering/ops/unary.hpp"

namespace npu::torch_ops::eltwise {

using Shape = std::vector<int64_t>;
// The one command of a form as the lowering placed it (two tensors, or a tensor and a scalar).
using lower::ops::OneForm;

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
// The forms and commands of the math types are the lowering's plan (lowering/ops/unary.hpp);
// this is the form of a type as the PyTorch classes take it: the one-command form, empty for
// Rsqrt and Abs (two commands), any other type refused.
using lower::ops::UnaryForm;
UnaryForm unary_form(const std::string& op_type);

// x to the power of `exponent_code` (an fp16 code): one TensorScalar Pow.
lower::ScalarForm power(lower::CommandRun& run, int64_t exponent_code, int64_t data_addr, int64_t out_addr, const Shape& shape);

// ---- the two-operand arithmetic ----
// The expansion of a small operand by a matrix multiply is the lowering's plan
// (lowering/ops/arithmetic.hpp).
using lower::ops::Expansion;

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
