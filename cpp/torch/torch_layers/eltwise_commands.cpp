#include "eltwise_commands.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "lowering/elementwise.hpp"
#include "lowering/matmul.hpp"
#include "numeric/numeric_support/shapes.hpp"

namespace npu::torch_ops::eltwise {
namespace {

constexpr int64_t HALF = 0x3800, ONE = 0x3C00;  // fp16 codes of 0.5 and 1.0

lower::ScalarForm scalar_command(lower::CommandRun& run, bool scalar_first, const char* calc_type, int64_t scalar,
                    int64_t data_addr, int64_t out_addr, const Shape& shape) {
    lower::ScalarForm f;
    f.scalar_first = scalar_first;
    f.calc_type = calc_type;
    f.data_addr = data_addr;
    f.out_addr = out_addr;
    f.scalar = scalar;
    f.shape = shape;
    lower::tensor_scalar(run, f);
    return f;
}

lower::BinaryForm binary_command(lower::CommandRun& run, bool per_channel, const std::string& calc_type, int64_t data0_addr,
                    int64_t data1_addr, int64_t out_addr, const Shape& shape, const lower::Settings& s) {
    lower::BinaryForm f;
    f.per_channel = per_channel;
    f.calc_type = calc_type;
    f.data0_addr = data0_addr;
    f.data1_addr = data1_addr;
    f.out_addr = out_addr;
    f.shape = shape;
    lower::tensor_binary(run, f, s);
    return f;
}

Shape tail(const Shape& s) { return s.empty() ? Shape{} : Shape(s.begin() + 1, s.end()); }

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

void silu(lower::CommandRun& run, int64_t data_addr, int64_t tmp_addr, int64_t out_addr, const Shape& shape,
          const lower::Settings& s) {
    activation(run, "Sigmoid", -1, data_addr, tmp_addr, shape);
    binary_command(run, false, "Mul", data_addr, tmp_addr, out_addr, shape, s);
}

int64_t fp16_scratch(const Shape& shape) { return checked_mul(shape_count(shape), 2); }

UnaryForm unary_form(const std::string& op_type) {
    if (op_type == "Exp") return {"TensorScalar", "Exp", 0};
    if (op_type == "Log") return {"TensorScalar", "Log", 0};
    if (op_type == "Sqrt") return {"TensorScalar", "Pow", HALF};
    if (op_type == "Square") return {"ElementWise", "Mul", 0};
    if (op_type == "Reciprocal") return {"TensorRScalar", "RDiv", ONE};
    if (op_type == "Neg") return {"TensorRScalar", "RSub", 0};
    if (op_type == "Rsqrt" || op_type == "Abs") return {"", "", 0};
    fail("[BUG] Unitary OP type error: " + op_type);
}

void unary(lower::CommandRun& run, const std::string& op_type, int64_t data_addr, int64_t tmp_addr, int64_t out_addr,
           const Shape& shape, const lower::Settings& s) {
    if (op_type == "Rsqrt") {
        scalar_command(run, false, "Pow", HALF, data_addr, tmp_addr, shape);
        scalar_command(run, true, "RDiv", ONE, tmp_addr, out_addr, shape);
        return;
    }
    if (op_type == "Abs") {
        binary_command(run, false, "Mul", data_addr, data_addr, tmp_addr, shape, s);
        scalar_command(run, false, "Pow", HALF, tmp_addr, out_addr, shape);
        return;
    }
    unary_command(run, unary_form(op_type), data_addr, out_addr, shape, s);
}

OneForm unary_command(lower::CommandRun& run, const UnaryForm& f, int64_t data_addr, int64_t out_addr, const Shape& shape,
                      const lower::Settings& s) {
    if (f.cmd_op == "ElementWise") return binary_command(run, false, f.calc_type, data_addr, data_addr, out_addr, shape, s);
    if (f.cmd_op == "TensorScalar" || f.cmd_op == "TensorRScalar")
        return scalar_command(run, f.cmd_op == "TensorRScalar", f.calc_type.c_str(), f.scalar, data_addr, out_addr, shape);
    fail("[BUG] Cmd op type " + f.cmd_op + " error");
}

int64_t unary_tmp_size(const std::string& op_type, const Shape& shape) {
    return op_type == "Rsqrt" || op_type == "Abs" ? fp16_scratch(shape) : 0;
}

lower::ScalarForm power(lower::CommandRun& run, int64_t exponent_code, int64_t data_addr, int64_t out_addr,
                        const Shape& shape) {
    return scalar_command(run, false, "Pow", exponent_code, data_addr, out_addr, shape);
}

Expansion expansion_of(const std::string& cmd_op, const Shape& small_shape, const Shape& out_shape,
                       const std::string& name, const std::string& op_type) {
    const Shape small = shapes::simplify_shape(small_shape);
    const Shape large = shapes::simplify_shape(out_shape);
    const std::string refusal = "[BUG] " + name + " " + op_type + " shape " + list_text(small) + " error";
    if (cmd_op == "ElementWise") {
        if (shape_count(tail(small)) != 1) fail(refusal);
        if (shape_count(tail(large)) == 1 && large.size() >= 2 && shape_count(small) == 1)
            return {shape_count(small), large[0]};
        return {shape_count(small), shape_count(tail(large))};
    }
    if (cmd_op == "TensorVector") {
        if (shape_count(small) != 1) fail(refusal);
        return {1, large.back()};
    }
    fail("[BUG] " + name + " " + op_type + ": only the ElementWise and TensorVector forms expand an operand, not " +
         cmd_op);
}

bool needs_fix_up(const std::string& cmd_op, int small_index) {
    return cmd_op != "TensorRScalar" && small_index == 0 && cmd_op != "ElementWise";
}

OneForm arithmetic(lower::CommandRun& run, const ArithPlan& p, const lower::Settings& s) {
    OneForm main;
    const bool fix_up = p.negation || p.reciprocal;
    const int64_t small_addr = p.small_index == 0 ? p.in0_addr : p.in1_addr;
    const int64_t large_addr = p.small_index == 0 ? p.in1_addr : p.in0_addr;
    const int64_t result_addr = fix_up ? p.tmp_addr : p.out_addr;
    const bool element_wise = p.cmd_op == "ElementWise", per_channel = p.cmd_op == "TensorVector";
    if (p.expand) {
        if (!element_wise && !per_channel)
            fail("[BUG] Cmd op type " + p.cmd_op + " error: only ElementWise and TensorVector expand an operand");
        lower::MatMulForm m;
        m.data_addr = small_addr;
        m.weight_addr = p.weight_addr;
        m.weight_len = p.weight_len;
        m.out_addr = fix_up ? p.out_addr : p.tmp_addr;
        m.data_shape = {p.expansion.batch, 1};
        m.weight_shape = {1, p.expansion.out};
        m.out_shape = {p.expansion.batch, p.expansion.out};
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
        main = binary_command(run, true, p.op_type, large_addr, small_addr, result_addr, p.shape, s);
    } else if (p.cmd_op == "TensorScalar" || p.cmd_op == "TensorRScalar") {
        main = scalar_command(run, p.cmd_op == "TensorRScalar", p.op_type.c_str(), p.scalar, large_addr, result_addr, p.shape);
    } else {
        fail("[BUG] Cmd op type " + p.cmd_op + " error");
    }
    if (p.negation) scalar_command(run, true, "RSub", 0, p.tmp_addr, p.out_addr, p.shape);
    else if (p.reciprocal) scalar_command(run, true, "RDiv", ONE, p.tmp_addr, p.out_addr, p.shape);
    return main;
}

int64_t arith_tmp_size(bool expand, const Expansion& e, bool fix_up, int64_t own_size, int64_t held) {
    int64_t tmp = held;
    if (expand) tmp = checked_mul(checked_mul(e.batch, e.out), 2);
    if (fix_up) tmp = expand ? std::max(tmp, own_size) : own_size;
    return tmp;
}

}  // namespace npu::torch_ops::eltwise
