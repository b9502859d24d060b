// Matrix multiply: MatMul, BatchMatMulV2 and the fused MatMulBiasAdd, on the fc command.
#include "matmul.hpp"

#include <optional>

#include "common/hardware_limits.hpp"
#include "common/shape_math.hpp"
#include "hook_support.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/flops.hpp"
#include "lowering/matmul.hpp"
#include "lowering/ops/matmul.hpp"
#include "ir/value_writes.hpp"

namespace npu::ops {
namespace {

// The [K, N] weight as the shape step checked it; a step called before it, or after a host
// set another shape, is refused instead of reading past the shape's end.
const Shape& weight_matrix(const ir::Operator& op) {
    const Shape& w = input_shape(op, 1);
    if (w.size() != 2) fail("[BUG] " + op.name_ + " weight shape " + ints_text(w) + " is no matrix: gen_shape has not run");
    return w;
}

// The refusal of a weight to compress over the compression limit, bias row included.
std::string over_compress_limit(const std::string& name, const lower::AlignedCount& c) {
    return name + " MatMul weight num cannot be greater than " + std::to_string(c.limit) + ", weight h(" +
           std::to_string(c.in) + "->" + std::to_string(c.in_aligned) + "), w(" + std::to_string(c.out) + "->" +
           std::to_string(c.out_aligned) + ")";
}

// The plan's record of the operator: its data as the command reads them, its [K, N] weight.
lower::ops::MatMulRecord record_of(const ir::Operator& op, const MatMulFields& f, const Shape& rows, bool has_biasadd) {
    lower::ops::MatMulRecord r;
    r.frozen_weight = f.frozen_weight;
    r.data = rows;
    r.weight = weight_matrix(op);
    r.order = "IO";
    r.bias = has_biasadd;
    return r;
}

void check_rows(int64_t rows, const std::string& node, const std::string& what) {
    lower::ops::MatMulTexts texts;
    texts.over_batch = [&](int64_t n) {
        return "[ERROR] " + node + " " + what + " input op0 batch " + std::to_string(n) +
               " not supported, batch should less than " + std::to_string(limits::high(limits::Limit::Batch) + 1);
    };
    lower::ops::check_rows(rows, texts);
}

// The compile-time product of constant inputs, [rows, K] x [K, N] (+ bias).
void fold(ir::Operator& op, int64_t rows, bool has_biasadd) {
    // The fc multiplies rows computed at run time: a constant data operand, whatever else
    // reads it, has no rows for it beside a weight computed at run time.
    if (input_of(op, 0).is_content_prepared() && !input_of(op, 1).is_content_prepared())
        fail("[ERROR] " + op.name_ + " " + op.type_ + ": its data operand " + input_of(op, 0).name_ +
             " is a constant and its weight " + input_of(op, 1).name_ +
             " is computed at run time; the NPU multiplies data computed at run time alone");
    if (!inputs_prepared(op)) return;
    const Shape& w = weight_matrix(op);
    const std::vector<double> a = input_of(op, 0).values(), b = input_of(op, 1).values();
    if (static_cast<int64_t>(a.size()) != checked_mul(rows, w[0]) || static_cast<int64_t>(b.size()) != count_at_least_one(w))
        fail_value("[ERROR] " + op.name_ + " input values do not fill their shapes");
    std::optional<ir::Bulk> bias;
    if (has_biasadd) {
        const std::vector<double> c = input_of(op, 2).values();
        if (static_cast<int64_t>(c.size()) != w[1] && static_cast<int64_t>(c.size()) != checked_mul(rows, w[1]))
            fail_value("[ERROR] " + op.name_ + " bias of " + std::to_string(c.size()) + " values does not broadcast to " +
                       ints_text(own_shape(op)));
        bias.emplace(c);
    }
    ir::write_values(op, lower::ops::matmul_values(ir::Bulk(a), ir::Bulk(b), rows, w[0], w[1], bias ? &*bias : nullptr).doubles());
    op.is_content_prepared_ = op.is_resident_ = true;
}

}  // namespace

bool matmul_gen_shape_of(ir::Operator& op, MatMulFields& f, const Shape& data_shape) {
    if (!every_input_shaped(op)) return false;
    op.cmd_op = "MatMul";
    const size_t inputs = op.input_operators().size();
    if (static_cast<int64_t>(inputs) != op.input_num_)
        fail("[ERROR] " + op.name_ + " " + op.type_ + " input num of MatMul must be " + std::to_string(op.input_num_) +
             ", but it's " + std::to_string(inputs));
    if (!input_of(op, 1).is_content_prepared()) f.frozen_weight = false;
    const Shape& w = input_shape(op, 1);
    // The fc command multiplies matrices: an operand of another rank (which a graph may
    // declare) is the model's fault, refused here rather than read as a matrix later.
    if (w.size() != 2) fail("[ERROR] " + op.name_ + " " + op.type_ + " weight shape " + ints_text(w) + " is not a matrix");
    if (data_shape.size() != 2)
        fail("[ERROR] " + op.name_ + " " + op.type_ + " data shape " + ints_text(data_shape) + " is not a matrix");
    if (data_shape[1] != w[0])
        fail("[ERROR] " + op.name_ + " MatMul in_channel error, " + std::to_string(data_shape[1]) + " " +
             std::to_string(w[0]));
    op.shape_ = Shape{data_shape[0], w[1]};
    op.size_ = checked_mul(count_at_least_one(own_shape(op)), ir::F16_BYTES);
    return true;
}

bool matmul_gen_shape(ir::Operator& op, MatMulFields& f) {
    if (!every_input_shaped(op)) return false;
    const Shape& data = input_shape(op, 0);
    check_rows(data.empty() ? 0 : data[0], op.name_, op.type_);
    return matmul_gen_shape_of(op, f, data);
}

bool batch_matmul_gen_shape(ir::Operator& op, MatMulFields& f) {
    if (!every_input_shaped(op)) return false;
    const Shape& s = input_shape(op, 0);
    const Shape& w = input_shape(op, 1);
    if (w.size() != 2) fail("[ERROR] BatchMatMul weight shape " + ints_text(w) + " not supported");
    if (s.size() < 2) fail("[ERROR] " + op.name_ + " BatchMatMul data shape " + ints_text(s) + " not supported");
    f.data_shape = Shape{count_at_least_one(Shape(s.begin(), s.end() - 1)), s.back()};
    check_rows((*f.data_shape)[0], op.name_, "BatchMatMul");
    const bool done = matmul_gen_shape_of(op, f, *f.data_shape);
    if (done && s.size() >= 3) {
        Shape out(s.begin(), s.end() - 1);
        out.push_back(own_shape(op)[1]);
        op.shape_ = out;
    }
    return done;
}

void matmul_prepare_content(ir::Operator& op, bool has_biasadd) {
    if (!op.shape_) return;
    const Shape& data = input_shape(op, 0);
    if (data.size() != 2) fail("[BUG] " + op.name_ + " data shape " + ints_text(data) + " is no matrix: gen_shape has not run");
    fold(op, data[0], has_biasadd);
}

// The data's view as a matrix, which gen_shape gives: a view of another rank is refused.
const Shape& data_matrix(const ir::Operator& op, const MatMulFields& f) {
    if (!f.data_shape) fail("[BUG] " + op.name_ + " has no data view: gen_shape has not run");
    if (f.data_shape->size() != 2)
        fail("[BUG] " + op.name_ + " data view " + ints_text(*f.data_shape) + " is no matrix: gen_shape has not run");
    return *f.data_shape;
}

void batch_matmul_prepare_content(ir::Operator& op, const MatMulFields& f) {
    if (!every_input_shaped(op) || !f.data_shape) return;
    fold(op, data_matrix(op, f)[0], false);
}

void matmul_update_weights(ir::Operator& op, const MatMulFields& f, const Shape& data_shape, bool has_biasadd,
                           lower::WeightStore& weights, lower::RequestRecord& request) {
    if (has_biasadd) input_of(op, 2);
    if (own_shape(op).empty()) fail("[BUG] " + op.name_ + " has an empty shape: gen_shape has not run");
    const lower::ops::MatMulRecord r = record_of(op, f, data_shape, has_biasadd);
    lower::ops::record_shapes(r, request);
    if (!f.frozen_weight) return;
    lower::ops::MatMulTexts texts;
    const std::string name = op.name_;
    texts.over_compress_limit = [name](const lower::AlignedCount& c) { return over_compress_limit(name, c); };
    const lower::ops::MatMulWeight laid = lower::ops::lay_out_matmul_weight(op, r, texts, weights);
    // A reader's own copy is never compressed.
    request.set("compress_enable", laid.compress && laid.use != lower::StreamUse::OwnCopy);
}

void matmul_acquire_tmp_size(ir::Operator& op, const MatMulFields& f) {
    if (f.frozen_weight) return;
    op.tmp_size = lower::ops::matmul_scratch_bytes(op, record_of(op, f, input_shape(op, 0), false));
}

const Shape& matmul_rows(ir::Operator& op, const MatMulFields& f, bool batched) {
    if (!batched) return input_shape(op, 0);
    return data_matrix(op, f);
}

void matmul_write_op_cmd(ir::Operator& op, const MatMulFields& f, const Shape& rows, lower::WeightStore& weights,
                         lower::RequestRecord& request) {
    if (lower::writes_nothing(op)) return;
    lower::ops::write_matmul_commands(op, record_of(op, f, rows, op.input_num_ == 3), weights, request);
}

int64_t matmul_weights_num(ir::Operator& op, bool has_biasadd) { return lower::ops::matmul_weight_count(op, has_biasadd); }

int64_t matmul_flops(ir::Operator& op, const Shape& data_shape, bool has_biasadd) {
    return lower::matmul_flops(data_shape, shape_of(input_of(op, 1)), has_biasadd);
}

}  // namespace npu::ops
