/*
 * Turns element-wise operators into NPU command sequences over addresses the caller has already
 * placed. Operators needing one command fill a form, run it and return it; Silu and some
 * arithmetic plans chain commands through a scratch address. The arithmetic path may expand the
 * small operand, then computes, then corrects a reversed Sub or Div, and its scratch must be sized
 * by `arith_tmp_size` for the same flags.
 */
#include "eltwise_commands.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "lowering/elementwise.hpp"
#include "lowering/matmul.hpp"
#include "lowering/ops/commands.hpp"

namespace npu::torch_ops::eltwise {
namespace {

constexpr int64_t ONE = 0x3C00;  // the fp16 code of 1.0

using lower::ops::binary_command;
using lower::ops::scalar_command;

}  // namespace

lower::ActivationForm activation(lower::CommandRun& run, const std::string& calc_type, int64_t relu_max_value, int64_t data_addr,
                int64_t out_addr, const Shape& shape) {
    lower::ActivationForm f;
    f.calc_type = calc_type;
    f.relu_max_value = relu_max_value;
    f.data_addr = data_addr;
    f.out_addr = out_addr;
    f.shape = shape;
    lower::activation(run, f);
    return f;
}

// The product reads the input again after the sigmoid is written, so the scratch must not overlap
// the input: sharing it would give sigmoid(x) squared.
void silu(lower::CommandRun& run, int64_t data_addr, int64_t tmp_addr, int64_t out_addr, const Shape& shape,
          const lower::Settings& s) {
    activation(run, "Sigmoid", -1, data_addr, tmp_addr, shape);
    binary_command(run, false, "Mul", data_addr, tmp_addr, out_addr, shape, s);
}

// Two bytes an element: [1, 8, 8, 16] takes 2048.
int64_t fp16_scratch(const Shape& shape) { return checked_mul(count_at_least_one(shape), 2); }

UnaryForm unary_form(const std::string& op_type) {
    // Two-command types leave with an empty form before the lookup, so they never reach the
    // refusal below.
    if (lower::ops::runs_through_scratch(op_type)) return {};
    const std::optional<UnaryForm> f = lower::ops::unary_form(op_type);
    if (!f) fail("[BUG] Unitary OP type error: " + op_type);
    return *f;
}

lower::ScalarForm power(lower::CommandRun& run, int64_t exponent_code, int64_t data_addr, int64_t out_addr,
                        const Shape& shape) {
    return scalar_command(run, false, "Pow", exponent_code, data_addr, out_addr, shape);
}

// TensorRScalar already computes scalar-first and ElementWise keeps the input order, so only the
// other forms can come out reversed. The operator type is not looked at: the caller must ask for
// Sub or Div only.
bool needs_fix_up(const std::string& cmd_op, int small_index) {
    return cmd_op != "TensorRScalar" && small_index == 0 && cmd_op != "ElementWise";
}

OneForm arithmetic(lower::CommandRun& run, const ArithPlan& p, const lower::Settings& s) {
    OneForm main;
    const bool fix_up = p.negation || p.reciprocal;
    const int64_t small_addr = p.small_index == 0 ? p.in0_addr : p.in1_addr;
    const int64_t large_addr = p.small_index == 0 ? p.in1_addr : p.in0_addr;
    // With a fix-up the first result waits in the scratch, and the fix-up command writes the
    // output.
    const int64_t result_addr = fix_up ? p.tmp_addr : p.out_addr;
    const bool element_wise = p.cmd_op == "ElementWise", per_channel = p.cmd_op == "TensorVector";
    if (p.expand) {
        if (!element_wise && !per_channel)
            fail("[BUG] Cmd op type " + p.cmd_op + " error: only ElementWise and TensorVector expand an operand");
        // The scratch is reserved for the result when a fix-up follows, so the expanded operand
        // then sits in the output buffer, which the fix-up overwrites last. Sending both to the
        // scratch would make the arithmetic command write over its own operand.
        lower::MatMulForm m = lower::ops::expansion_form(p.expansion, small_addr, p.weight_addr, p.weight_len,
                                                         fix_up ? p.out_addr : p.tmp_addr);
        lower::matmul(run, m, s);
        if (element_wise) {  // the expanded operand in its own input position
            const int64_t data0 = p.small_index == 0 ? m.out_addr : p.in0_addr;
            const int64_t data1 = p.small_index == 0 ? p.in1_addr : m.out_addr;
            main = binary_command(run, false, p.op_type, data0, data1, result_addr, p.shape, s);
        } else {
            main = binary_command(run, true, p.op_type, large_addr, m.out_addr, result_addr, p.shape, s);
        }
    } else if (element_wise) {
        // Both operands hold the output's elements: they keep their input order, so a
        // constant first operand of Sub or Div stays first (c - x, c / x).
        main = binary_command(run, false, p.op_type, p.in0_addr, p.in1_addr, result_addr, p.shape, s);
    } else if (per_channel) {
        // The large operand goes first wherever it stood in the inputs, so c - x is computed here
        // as x - c.
        main = binary_command(run, true, p.op_type, large_addr, small_addr, result_addr, p.shape, s);
    } else if (p.cmd_op == "TensorScalar" || p.cmd_op == "TensorRScalar") {
        main = scalar_command(run, p.cmd_op == "TensorRScalar", p.op_type.c_str(), p.scalar, large_addr, result_addr, p.shape);
    } else {
        fail("[BUG] Cmd op type " + p.cmd_op + " error");
    }
    // With x = 8 and c = 2, Sub leaves 6 and 0 - 6 gives c - x = -6; Div leaves 4 and 1 / 4 gives
    // c / x = 0.25.
    if (p.negation) scalar_command(run, true, "RSub", 0, p.tmp_addr, p.out_addr, p.shape);
    else if (p.reciprocal) scalar_command(run, true, "RDiv", ONE, p.tmp_addr, p.out_addr, p.shape);
    return main;
}

// `held` survives only when neither flag is set. With 4096 bytes of expansion and an output of
// 2048, expansion alone or with a fix-up takes 4096, and a fix-up alone 2048.
int64_t arith_tmp_size(bool expand, const Expansion& e, bool fix_up, int64_t own_size, int64_t held) {
    int64_t tmp = held;
    if (expand) tmp = lower::ops::expansion_bytes(e);
    if (fix_up) tmp = expand ? std::max(tmp, own_size) : own_size;
    return tmp;
}

}  // namespace npu::torch_ops::eltwise
