// The matrix-multiply and fully connected shapes, as PyTorch's matmul and linear give them.
#include "matmul_hooks.hpp"

#include <algorithm>

#include "common/shape_math.hpp"
#include "held_layout.hpp"

namespace npu::torch_ops::matmul {
namespace {

int64_t count(const Shape& s) {
    int64_t n = 1;
    for (int64_t d : s) n = checked_mul(n, d);
    return n;
}

// Two shapes broadcast against each other, aligned at their last entries.
std::optional<Shape> broadcast(const Shape& a, const Shape& b) {
    Shape out(std::max(a.size(), b.size()), 1);
    for (size_t i = 0; i < out.size(); ++i) {
        const int64_t x = i < a.size() ? a[a.size() - 1 - i] : 1, y = i < b.size() ? b[b.size() - 1 - i] : 1;
        if (x != y && x != 1 && y != 1) return std::nullopt;
        out[out.size() - 1 - i] = x == 1 ? y : x;
    }
    return out;
}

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
    if (count(batch) != 1)
        fail("[ERROR] Multi Batch MatMul operator " + name +
             " is not supported.            The input1 of MatMul operator must be 2-dimensional!");
}

Shape matmul_shape(const std::string& name, const Shape& data, const Shape& weight, const std::optional<Shape>& bias) {
    if (data.empty() || weight.empty()) refuse(name, "an operand of no dimension cannot be multiplied");
    const int64_t data_in = data.back();
    const int64_t weight_in = count(Shape(weight.begin(), weight.end() - 1));
    if (data_in != weight_in)
        fail("[ERROR] MatMul operator " + name + ": in_channel error,                input data in_channel:" +
             std::to_string(data_in) + ", weight in_channel:" + std::to_string(weight_in) + ".");
    Shape out;
    if (weight.size() == 1) {
        out.assign(data.begin(), data.end() - 1);  // a matrix (or batch) times a vector
    } else {
        const int64_t k = weight[weight.size() - 2];
        if (data_in != k) refuse(name, "shapes " + list_text(data) + " and " + list_text(weight) + " cannot be multiplied");
        const Shape rows = data.size() == 1 ? Shape{} : Shape(data.end() - 2, data.end() - 1);
        const Shape data_batch(data.begin(), data.size() > 2 ? data.end() - 2 : data.begin());
        const Shape weight_batch(weight.begin(), weight.end() - 2);
        const std::optional<Shape> batch = broadcast(data_batch, weight_batch);
        if (!batch) refuse(name, "the batch dimensions of " + list_text(data) + " and " + list_text(weight) + " do not broadcast");
        out = *batch;
        out.insert(out.end(), rows.begin(), rows.end());
        out.push_back(weight.back());
    }
    if (bias) {
        const std::optional<Shape> with_bias = broadcast(out, *bias);
        if (!with_bias) refuse(name, "the bias " + list_text(*bias) + " does not broadcast to the product " + list_text(out));
        out = *with_bias;
    }
    return out;
}

Shape linear_shape(const std::string& name, const Shape& data, const Shape& weight) {
    if (weight.size() != 2)
        fail_value("[ERROR] Linear operator " + name + ": the weight must have 2 dimensions, not " + list_text(weight));
    const int64_t out_features = weight[0], in_features = weight[1];
    if (data.empty() || data.back() != in_features)
        fail("[ERROR] Linear operator " + name + ": in_channel error,                input data in_channel:" +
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

}  // namespace npu::torch_ops::matmul
