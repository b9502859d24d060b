// The matrix-multiply and fully connected shapes, as PyTorch's matmul and linear give them.
#include "matmul_hooks.hpp"

#include <algorithm>

#include "common/hardware_limits.hpp"
#include "common/shape_math.hpp"
#include "held_layout.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/lowering.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::torch_ops::matmul {
namespace {

[[noreturn]] void refuse(const std::string& name, const std::string& what) {
    fail("[ERROR] MatMul operator " + name + ": " + what);
}

// The output is held in the model's axis order.
void set_shape(ir::Operator& op, const Shape& shape) {
    op.set_own_shape(shape);
    op.size_ = tensor_bytes(op, shape);
    held_layout(op).record_layout(std::nullopt);
}

}  // namespace

void check_single_weight_matrix(const std::string& name, const Shape& weight) {
    const Shape batch(weight.begin(), weight.size() > 2 ? weight.end() - 2 : weight.begin());
    if (element_product(batch) != 1)
        fail("[ERROR] Multi Batch MatMul operator " + name +
             " is not supported. The input1 of MatMul operator must be 2-dimensional!");
}

Shape matmul_shape(const std::string& name, const Shape& data, const Shape& weight, const std::optional<Shape>& bias) {
    if (data.empty() || weight.empty()) refuse(name, "an operand of no dimension cannot be multiplied");
    // the command multiplies by a matrix: a vector (x @ w, w of shape [K]) has no weight
    // columns, and its inner count would read as 1
    if (weight.size() == 1)
        refuse(name, "a vector second operand (" + list_text(weight) + ") is not compiled: multiply by a one-column "
                     "matrix and drop its dimension, (x @ w.unsqueeze(-1)).squeeze(-1), which computes the same");
    const int64_t data_in = data.back();
    const int64_t weight_in = element_product(Shape(weight.begin(), weight.end() - 1));
    if (data_in != weight_in)
        fail("[ERROR] MatMul operator " + name + ": in_channel error, input data in_channel:" +
             std::to_string(data_in) + ", weight in_channel:" + std::to_string(weight_in) + ".");
    const int64_t k = weight[weight.size() - 2];
    if (data_in != k) refuse(name, "shapes " + list_text(data) + " and " + list_text(weight) + " cannot be multiplied");
    const Shape rows = data.size() == 1 ? Shape{} : Shape(data.end() - 2, data.end() - 1);
    const Shape data_batch(data.begin(), data.size() > 2 ? data.end() - 2 : data.begin());
    const Shape weight_batch(weight.begin(), weight.end() - 2);
    const FrameworkBroadcast batch = framework_broadcast(data_batch, weight_batch);
    if (batch.mismatch) refuse(name, "the batch dimensions of " + list_text(data) + " and " + list_text(weight) + " do not broadcast");
    Shape out = batch.shape;
    out.insert(out.end(), rows.begin(), rows.end());
    out.push_back(weight.back());
    if (bias) {
        const FrameworkBroadcast with_bias = framework_broadcast(out, *bias);
        if (with_bias.mismatch) refuse(name, "the bias " + list_text(*bias) + " does not broadcast to the product " + list_text(out));
        out = with_bias.shape;
    }
    return out;
}

Shape linear_shape(const std::string& name, const Shape& data, const Shape& weight) {
    if (weight.size() != 2)
        fail_value("[ERROR] Linear operator " + name + ": the weight must have 2 dimensions, not " + list_text(weight));
    const int64_t out_features = weight[0], in_features = weight[1];
    if (data.empty() || data.back() != in_features)
        fail("[ERROR] Linear operator " + name + ": in_channel error, input data in_channel:" +
             (data.empty() ? std::string("none") : std::to_string(data.back())) +
             ", weight in_channel:" + std::to_string(in_features) + ".");
    Shape out = data;
    out.back() = out_features;
    return out;
}

void matmul_gen_shape(ir::Operator& op, bool has_biasadd) {
    const std::optional<Shape> bias = has_biasadd ? std::optional<Shape>(dims_of(input_at(op, 2))) : std::nullopt;
    set_shape(op, matmul_shape(op.name_, dims_of(input_at(op, 0)), dims_of(input_at(op, 1)), bias));
}

void linear_gen_shape(ir::Operator& op) {
    set_shape(op, linear_shape(op.name_, dims_of(input_at(op, 0)), dims_of(input_at(op, 1))));
}

bool frozen_second_operand(ir::Operator& weight) {
    return weight.is_content_prepared_ && weight.is_resident_ && weight.ref_mode == ir::RefMode::NoRef &&
           weight.type_ == "Const";
}

lower::ops::MatMulRecord record_of(ir::Operator& op, Form form, bool has_biasadd, bool frozen_weight) {
    lower::ops::MatMulRecord r;
    r.frozen_weight = form == Form::Linear || frozen_weight;
    r.data = lower::ops::as_rows(dims_of(input_at(op, 0)));
    const Shape weight = dims_of(input_at(op, 1));
    if (form == Form::Linear) {
        r.weight = weight;  // [out_features, in_features], checked by the shape step
        r.order = "OI";
        r.record_on_reader = true;
    } else {
        r.weight = weight.size() == 1 ? Shape{weight[0], 1} : lower::ops::as_rows(weight);
        r.order = "IO";
    }
    r.bias = has_biasadd;
    return r;
}

lower::ops::MatMulTexts texts_of(const std::string& name, Form form) {
    const std::string kind = form == Form::Linear ? "Linear" : "MatMul";
    lower::ops::MatMulTexts t;
    t.over_batch = [name, kind](int64_t rows) {
        return "[ERROR] " + kind + " operator " + name + " with an input batch size of " + std::to_string(rows) +
               " is unsupported. The batch size should be less than " +
               std::to_string(limits::high(limits::Limit::Batch) + 1) + ".";
    };
    t.over_compress_limit = [name, kind](const lower::AlignedCount& c) {
        return "[ERROR] " + kind + " operator " + name + ": weights cannot be greater than " + std::to_string(c.limit) +
               ", weight co(" + std::to_string(c.out) + "->" + std::to_string(c.out_aligned) +
               "), ci(" + std::to_string(c.in) + "->" + std::to_string(c.in_aligned) + ")";
    };
    return t;
}

void update_weights(ir::Operator& op, Form form, bool has_biasadd, bool frozen_weight, lower::WeightStore& weights,
                    lower::RequestRecord& request) {
    const lower::ops::MatMulRecord r = record_of(op, form, has_biasadd, frozen_weight);
    const lower::ops::MatMulTexts texts = texts_of(op.name_, form);
    lower::ops::check_rows(r.data.at(0), texts);
    ir::Operator* bias = has_biasadd ? &input_at(op, 2) : nullptr;
    request.set("bias_value", bias ? lower::unlaid_or_value(*bias) : ir::ValueSlot());
    lower::ops::record_shapes(r, request);
    ir::Operator& weight = input_at(op, 1);
    // A data operand that is a constant (a parameter or a view of one) is read where its
    // values lie, by the stream key of them asked here.
    lower::claim_operands(op, {&input_at(op, 0)}, weights);
    // A constant read as a run-time factor (a view of a parameter) is read where its values
    // lie: copied tile by tile into scratch, or, one tile, read in place as the product's
    // weight (the one key asked for both).
    if (!r.frozen_weight) {
        lower::claim_operands(op, {&weight}, weights);
        lower::claim_operands(op, {&weight}, weights, lower::OperandRole::Kernel);
        return;
    }
    // a weight another reader laid out already (its codes alone, where the compile lets its
    // values go) is shared, or copied from the values it kept
    if (!weight.has_value() && !lower::stream_laid_out(weight))
        fail("[ERROR] " + weight.name_ + " holds no value: a " + (form == Form::Linear ? "Linear" : "MatMul") +
             " operator's weight must be a constant");
    const lower::ops::MatMulWeight laid = lower::ops::lay_out_matmul_weight(op, r, texts, weights);
    request.set("weight_value", weight.value_slot());
    // A reader's own copy is never compressed.
    request.set("compress_enable", laid.compress && laid.use != lower::StreamUse::OwnCopy);
}

void acquire_tmp_size(ir::Operator& op, bool frozen_weight) {
    if (frozen_weight) return;
    op.tmp_size = lower::ops::matmul_scratch_bytes(op, record_of(op, Form::MatMul, false, false));
}

void write_op_cmd(ir::Operator& op, Form form, bool has_biasadd, bool frozen_weight, lower::WeightStore& weights,
                  lower::RequestRecord& request) {
    if (lower::writes_nothing(op)) return;
    lower::ops::write_matmul_commands(op, record_of(op, form, has_biasadd, frozen_weight), weights, request);
}

}  // namespace npu::torch_ops::matmul
