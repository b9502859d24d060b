// Two-input arithmetic: Pow, the element-wise family, BiasAdd and SquaredDifference.
#include "arithmetic.hpp"

#include <cmath>
#include <tuple>
#include <vector>

#include "common/hardware_limits.hpp"
#include "common/quoted_text.hpp"
#include "lowering/stream_keys.hpp"
#include "elementwise_support.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/flops.hpp"
#include "lowering/matmul.hpp"
#include "lowering/ops/arithmetic.hpp"
#include "lowering/weight_request.hpp"
#include "ir/value_writes.hpp"

namespace npu::ops {

using namespace elementwise;

namespace {

constexpr int64_t SLOW_VECTOR_ELEMENTS = 1024;

using Binary = double (*)(double, double);

double add(double a, double b) { return a + b; }
double subtract(double a, double b) { return a - b; }
double multiply(double a, double b) { return a * b; }
double divide(double a, double b) { return a / b; }

// The element function of the arithmetic types.
Binary arithmetic_function(const std::string& type) {
    if (type == "Add" || type == "AddV2" || type == "BiasAdd") return add;
    if (type == "Sub") return subtract;
    if (type == "Mul") return multiply;
    if (type == "Div" || type == "RealDiv") return divide;
    fail("[ERROR] " + type + " not supported");
}

// The broadcast of the two inputs' shapes; shapes that do not broadcast are refused
// naming the operator and both shapes.
Shape broadcast_of(const ir::Operator& op, const Shape& s0, const Shape& s1) {
    return npu::broadcast_shape(s0, s1, "[ERROR] " + op.name_ + " " + op.type_ + ": shapes " + shape_text(s0) + " and " +
                                            shape_text(s1) + " do not broadcast");
}

bool reverses_operands(const std::string& type) { return type == "Sub" || type == "Div" || type == "RealDiv"; }

int64_t input_count(const ir::Operator& op) { return static_cast<int64_t>(op.input_operators().size()); }

void size_by_shape(ir::Operator& op) { op.size_ = checked_mul(count_at_least_one(own_shape(op)), ir::F16_BYTES); }

std::pair<ir::Operator*, ir::Operator*> operands(const ir::Operator& op) {
    return larger_and_smaller(input_of(op, 0), input_of(op, 1));
}

bool needs_broadcast(const Shape& input, const Shape& shape) {
    Shape padded = input;
    if (padded.size() < shape.size()) padded.insert(padded.begin(), shape.size() - padded.size(), 1);
    for (size_t i = 0; i < shape.size(); ++i)
        if (padded[i] != shape[i]) return true;
    return false;
}

// A TensorScalar form is what the shapes allow; the operands decide what runs.
void refine_scalar_form(ir::Operator& op, ArithFields& f, std::string& warning) {
    auto [large, small] = operands(op);
    if (small->element_count() > 1) {
        op.cmd_op = "ElementWise";
        f.is_expand_scalar = true;
        arith_matmul_batch_out(op, op.cmd_op, *small);  // refuses an expansion one command cannot hold
    } else if (!small->is_content_prepared()) {
        // a value known only at run time: a vector of one element, expanded to the
        // output's last dimension when the last dimensions differ
        op.cmd_op = "TensorVector";
        const Shape& ls = shape_of(*large);
        const Shape& ss = shape_of(*small);
        if (ss.empty() || ls.empty() || ss.back() != ls.back()) {
            f.is_expand_scalar = true;
        } else if (large->element_count() > SLOW_VECTOR_ELEMENTS) {
            warning = "[WARN] " + op.type_ + ": " + large->name_ + " " + shape_text(ls) + " and " + small->name_ + " " +
                      shape_text(ss) + " in NPU may be slow";
        }
    } else if (f.is_rscalar) {
        op.cmd_op = "TensorRScalar";
    }
}

// The smaller operand as a [batch, 1] matrix times the frozen [1, out] row of ones, into
// the scratch the element-wise command then reads.
lower::MatMulForm expansion_form(ir::Operator& op, const ArithFields& f, ir::Operator& small) {
    const auto [batch, out] = arith_matmul_batch_out(op, op.cmd_op, small);
    const int64_t row = f.expansion_values >= 0 ? f.expansion_values : op.value_state.ro_value().count().value_or(0);
    return lower::ops::expansion_form({batch, out}, lower::operand_address(op, small), lower::read_only_address(op), row,
                                      lower::scratch_address(op));
}

// In place on the output: 0 - (L - S) = S - L, or 1 / (L / S) = S / L.
void fix_up(ir::Operator& op, lower::CommandRun& run) {
    const bool sub = op.type_ == "Sub";
    if (!sub && op.type_ != "Div" && op.type_ != "RealDiv") fail("");
    lower::ScalarForm f;
    f.scalar_first = true;
    f.calc_type = sub ? "RSub" : "RDiv";
    f.data_addr = f.out_addr = output_addr(op);
    f.scalar = fp16_code(sub ? 0.0 : 1.0);
    f.shape = own_shape(op);
    lower::tensor_scalar(run, f);
}

}  // namespace

// ---- Pow

bool pow_gen_shape(ir::Operator& op) {
    if (!every_input_shaped(op)) return false;
    if (input_count(op) != op.input_num_)
        fail("[ERROR] " + op.name_ + " Pow input_ops error: " + std::to_string(input_count(op)) + " inputs (" +
             input_names_text(op) + "), where a Pow reads its base and its exponent");
    ir::Operator& exponent = input_of(op, 1);
    if (!exponent.is_content_prepared())
        fail("[ERROR] " + op.name_ + " " + op.type_ + " input_ops type error!: its exponent " +
             single_quoted(exponent.name_) + RUN_TIME);
    if (count_at_least_one(shape_of(exponent)) != 1) fail("[ERROR] " + op.name_ + " Pow only supports Tensor with Scalar");
    op.shape_ = shape_of(input_of(op, 0));
    size_by_shape(op);
    return true;
}

void pow_prepare_content(ir::Operator& op) {
    if (!inputs_prepared(op)) return;
    const Array base = array_of(input_of(op, 0)), exponent = array_of(input_of(op, 1));
    ir::write_values(op, broadcast_apply(base, exponent, [](double a, double b) { return std::pow(a, b); }));
    op.is_content_prepared_ = op.is_resident_ = true;
}

// One TensorScalar request: every element of the base raised to the exponent's fp16 code.
void pow_write_op_cmd(ir::Operator& op, lower::RequestRecord& request) {
    write_scalar_request(op, scalar_code(input_of(op, 1)), "Pow", request);
}

int64_t binary_flops(const ir::Operator& op) {
    return lower::broadcast_flops(input_shape(op, 0), input_shape(op, 1));
}

// ---- the element-wise family

std::pair<ir::Operator*, ir::Operator*> larger_and_smaller(ir::Operator& first, ir::Operator& second) {
    if (first.element_count() >= second.element_count()) return {&first, &second};
    return {&second, &first};
}

std::pair<std::string, bool> arith_command_form(const Shape& in0, const Shape& in1, const Shape& shape,
                                                const std::string& calc_type) {
    const Shape sim0 = simplified(in0), sim1 = simplified(in1);
    if (sim0 == sim1) return {"ElementWise", false};
    const bool first_large = count_at_least_one(sim0) >= count_at_least_one(sim1);
    const Shape& large = first_large ? sim0 : sim1;
    const Shape& small = first_large ? sim1 : sim0;
    const std::string pair = shape_text(in0) + " " + calc_type + " " + shape_text(in1);
    if (needs_broadcast(large, shape)) fail("[ERROR] broadcasting both input ops are not supported, " + pair);
    if (small.size() >= 2 && large.size() != small.size()) fail("[ERROR] " + pair + " not supported");
    std::string form;
    if (count_at_least_one(small) == 1) form = "TensorScalar";
    else if (small.size() >= 2 && count_at_least_one(Shape(small.begin() + 1, small.end())) == 1) form = "TensorScalar";
    else if (!shape.empty() && small.back() == shape.back() && count_at_least_one(Shape(small.begin(), small.end() - 1)) == 1)
        form = "TensorVector";
    else fail("[ERROR] " + pair + " not supported");
    return {form, reverses_operands(calc_type) && small == sim0};
}

std::pair<int64_t, int64_t> arith_matmul_batch_out(const ir::Operator& op, const std::string& form,
                                                   ir::Operator& small) {
    const Shape& small_raw = shape_of(small);
    const lower::ops::Expansion e = lower::ops::expansion_of(
        op, form, small_raw, own_shape(op), "[BUG] " + op.name_ + " " + op.type_ + " shape " + shape_text(small_raw) + " error");
    return {e.batch, e.out};
}

bool arith_gen_shape(ir::Operator& op, ArithFields& f, std::string& warning) {
    if (!every_input_shaped(op)) return false;
    const int64_t actual = input_count(op);
    if (actual != op.input_num_)
        fail("[ERROR] " + op.name_ + " input num of " + op.type_ + " must be " + std::to_string(op.input_num_) +
             ", but it's " + std::to_string(actual));
    const Shape in0 = shape_of(input_of(op, 0)), in1 = shape_of(input_of(op, 1));
    op.shape_ = broadcast_of(op, in0, in1);
    size_by_shape(op);
    try {
        std::tie(op.cmd_op, f.is_rscalar) = arith_command_form(in0, in1, own_shape(op), op.type_);
    } catch (const Error& e) {
        // the form's words name the shapes alone: the node's name, and what stops it
        const std::string said = e.what();
        if (said.rfind("[ERROR] ", 0) != 0) throw;
        fail("[ERROR] " + op.name_ + " " + said.substr(8) + ": the NPU's element-wise commands broadcast one of the "
             "two inputs alone, as a scalar or along the last axis");
    }
    if (op.cmd_op == "TensorScalar") refine_scalar_form(op, f, warning);
    return true;
}

void arith_prepare_content(ir::Operator& op) {
    if (!inputs_prepared(op)) return;
    ir::write_values(op, broadcast_apply(array_of(input_of(op, 0)), array_of(input_of(op, 1)), arithmetic_function(op.type_)));
    op.is_content_prepared_ = op.is_resident_ = true;
}

void arith_update_weights(ir::Operator& op, ArithFields& f, lower::WeightStore& weights) {
    auto [large, small] = operands(op);
    // The constant operands the command reads from memory ask for their values as they lie.
    const bool tensor_form = op.cmd_op == "ElementWise" || op.cmd_op == "TensorVector";
    lower::claim_operands(op, {large, tensor_form && !f.is_expand_scalar ? small : nullptr}, weights);
    if (!f.is_expand_scalar) return;
    const int64_t out = arith_matmul_batch_out(op, op.cmd_op, *operands(op).second).second;
    lower::OnesRow row = lower::lay_out_ones_row(out, *lower::hook_context(op));
    f.compress_info = row.compression;
    f.expansion_values = static_cast<int64_t>(row.values.size());
    const int64_t row_bytes = checked_mul(static_cast<int64_t>(row.words.size()), ir::F16_BYTES);
    op.value_state.ro_hard_value().set(ir::Bulk(std::move(row.words)));
    op.value_state.ro_value().set(ir::Bulk(std::move(row.values)));
    // The expanded operand, read where it lies: a constant another reader holds in another
    // layout is copied behind the row of ones, the first of the operator's own streams.
    lower::note_own_codes(op, lower::held_key(op, "expansion ones row"), row_bytes);
    lower::claim_operands(op, {small}, weights);
}

void arith_acquire_tmp_size(ir::Operator& op, const ArithFields& f) {
    if (!f.is_expand_scalar) return;
    const auto [batch, out] = arith_matmul_batch_out(op, op.cmd_op, *operands(op).second);
    op.ro_size = checked_mul(op.value_state.ro_hard_value().count().value_or(0), ir::F16_BYTES);
    op.tmp_size = lower::ops::expansion_bytes({batch, out});
}

namespace {

// The scalar a command takes as its immediate: the constant's first fp16 code, or, where a
// layout took its values into another reader's stream and emptied them (a one-value bias
// laid into a filter), the first of the values it had before.
int64_t scalar_immediate(ir::Operator& scalar) {
    const ir::ValueSlot& hard = scalar.hard_slot();
    if (hard.get() && hard->empty()) {
        const ir::ValueSlot& before = lower::unlaid_or_value(scalar.value_owner());
        if (before.get() && before->count() > 0) return scalar_code_of(before->fp16_codes());
    }
    return scalar_code(scalar);
}

}  // namespace

void arith_write_op_cmd(ir::Operator& op, const ArithFields& fields, lower::WeightStore& weights,
                        lower::RequestRecord& request) {
    if (writes_nothing(op)) return;
    auto [large, small] = operands(op);
    // Written again on every call: the run takes the place of what the operator held.
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        const std::string& form = op.cmd_op;
        if (fields.is_expand_scalar) {
            lower::MatMulForm expansion = expansion_form(op, fields, *small);
            lower::matmul(run, expansion, settings);
        }
        if (form == "ElementWise" || form == "TensorVector") {
            lower::BinaryForm f;
            f.per_channel = form == "TensorVector";
            f.calc_type = op.type_;
            f.data0_addr = lower::operand_address(weights, op, *large);
            f.data1_addr = fields.is_expand_scalar ? lower::scratch_address(op) : lower::operand_address(weights, op, *small);
            f.shape = own_shape(op);
            f.out_addr = output_addr(op);
            lower::tensor_binary(run, f, settings);
            lower::records::record(request, f);
        } else if (form == "TensorScalar" || form == "TensorRScalar") {
            lower::ScalarForm f;
            f.scalar_first = form == "TensorRScalar";
            f.calc_type = op.type_;
            f.data_addr = lower::operand_address(weights, op, *large);
            f.scalar = scalar_immediate(*small);
            f.shape = own_shape(op);
            f.out_addr = output_addr(op);
            lower::tensor_scalar(run, f);
            lower::records::record(request, f);
        } else {
            fail("[BUG] cmd_op type " + form + " error");
        }
        if (fields.is_rscalar && (form == "TensorVector" || fields.is_expand_scalar)) fix_up(op, run);
    });
}

// ---- BiasAdd

bool bias_add_gen_shape(ir::Operator& op, const std::string& data_format) {
    if (data_format != "NHWC") fail("[ERROR] " + op.name_ + " data format error");
    if (!every_input_shaped(op)) return false;
    // TensorFlow's import holds the bias to one value per channel; broadcast, a bias of
    // one value would add that value to every channel (other lengths do not broadcast).
    const Shape &data = shape_of(input_of(op, 0)), &bias = shape_of(input_of(op, 1));
    if (!data.empty() && bias == Shape{1} && data.back() != 1)
        fail("[ERROR] " + op.name_ + " BiasAdd: bias " + input_of(op, 1).name_ + " of shape " + list_text(bias) +
             " must hold one value per channel of its input " + input_of(op, 0).name_ + " of shape " + list_text(data) +
             " (" + std::to_string(data.back()) + " channels)");
    op.cmd_op = "TensorVector";
    op.shape_ = broadcast_of(op, data, bias);
    size_by_shape(op);
    return true;
}

// ---- SquaredDifference

bool squared_difference_gen_shape(ir::Operator& op) {
    if (!every_input_shaped(op)) return false;
    require_input_count(op, op.type_, op.input_num_);
    if (shape_of(input_of(op, 0)) != shape_of(input_of(op, 1)))
        fail("[ERROR] " + op.name_ + " " + op.type_ + " input shape must be equal");
    op.shape_ = shape_of(input_of(op, 0));
    size_by_shape(op);
    return true;
}

void squared_difference_prepare_content(const ir::Operator& op) {
    refuse_constant_inputs(op, "SquaredDifference prepare content");
}

// the difference waits in the temporary buffer for its square
void squared_difference_acquire_tmp_size(ir::Operator& op) {
    op.tmp_size = checked_mul(count_at_least_one(own_shape(op)), ir::F16_BYTES);
}

void squared_difference_write_op_cmd(ir::Operator& op, lower::RequestRecord& request) {
    lower::write_commands(op, [&](lower::CommandRun& run) {
        lower::SquaredDifferenceForm f;
        f.data0_addr = input_addr(op, input_of(op, 0));
        f.data1_addr = input_addr(op, input_of(op, 1));
        f.shape = own_shape(op);
        f.tmp_addr = lower::scratch_address(op);
        f.out_addr = output_addr(op);
        lower::squared_difference(run, f);
        lower::records::record(request, f);
    });
}

int64_t squared_difference_flops(const ir::Operator& op) {
    return lower::squared_difference_flops(input_shape(op, 0), input_shape(op, 1));
}

}  // namespace npu::ops
