// The matrix multiply on the fc command: the plan every front end's matrix multiplies run.
#include "matmul.hpp"

#include "lowering/stream_keys.hpp"

#include "common/hardware_limits.hpp"
#include "common/shape_math.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/convolution.hpp"
#include "lowering/matmul.hpp"
#include "lowering/ops/operands.hpp"

namespace npu::lower::ops {
namespace {

WeightOrder order_of(const std::string& tag) {
    WeightOrder order;
    if (!weight_order(tag, order)) fail("[BUG] no weight layout tag " + tag);
    return order;
}

}  // namespace

std::string matrix_stream_kind(const std::string& order) { return "MatMul " + order; }

Shape as_rows(const Shape& shape) {
    if (shape.empty()) fail("[BUG] an empty shape has no rows");
    return {count_at_least_one(Shape(shape.begin(), shape.end() - 1)), shape.back()};
}

Shape weight_matrix(const MatMulRecord& r) {
    if (r.weight.size() != 2) fail("[BUG] matrix multiply weight shape " + ints_text(r.weight) + " is no matrix");
    return instr::generator_shape(order_of(r.order), r.weight);
}

void check_rows(int64_t rows, const MatMulTexts& texts) {
    if (texts.over_batch) limits::check(limits::Limit::Batch, rows, texts.over_batch(rows));
}

void record_shapes(const MatMulRecord& r, RequestRecord& request) {
    request.set("data_shape", r.data);
    request.set("weight_shape", r.weight);
    request.set("weight_format", r.order);
    request.set("out_shape", Shape{r.data.at(0), weight_matrix(r)[1]});
}

MatMulWeight lay_out_matmul_weight(ir::Operator& op, const MatMulRecord& r, const MatMulTexts& texts,
                                   WeightStore& weights) {
    return lay_out_matrix_weight(op, input_of(op, 1), r.bias ? &input_of(op, 2) : nullptr, r.weight, r.order,
                                 r.record_on_reader, texts.over_compress_limit, weights);
}

MatMulWeight lay_out_matrix_weight(ir::Operator& op, ir::Operator& weight, ir::Operator* bias, const Shape& shape,
                                   const std::string& order, bool record_on_reader, const OverLimitText& over_limit,
                                   WeightStore& weights) {
    const auto context = hook_context(op);  // the settings, read once at the hook's entry
    // The fc reads the stream in the generator's [in, out] order: a weight read as [out, in]
    // ("OI") and as [in, out] ("IO") needs two streams, whatever their shapes.
    WeightLayout layout{&op, &weight, bias, matrix_stream_kind(order), {}, true};
    WeightRequest& request = layout.request;
    request.kind = WeightKind::MatMul;
    request.shape = shape;
    request.order = order_of(order);
    request.readers.keeps_record = record_on_reader;
    request.over_limit = over_limit;
    MatMulWeight out;
    out.compress = request.compress = context->weights.compresses(false, weight.name_);
    out.use = lay_out_weight(layout, weights, *context);
    return out;
}

int64_t matmul_scratch_bytes(const ir::Operator& op, const MatMulRecord& r) {
    return r.frozen_weight ? 0 : matmul_tmp_size(weight_matrix(r), hook_settings(op));
}

void write_matmul_commands(ir::Operator& op, const MatMulRecord& r, WeightStore& weights, RequestRecord& request) {
    write_commands(op, [&](CommandRun& run, const Settings& s) {
        ir::Operator& weight = input_of(op, 1);
        const bool own = r.frozen_weight && reads_own_copy(op, weight, OperandRole::Kernel);
        MatMulForm m;
        m.frozen_weight = r.frozen_weight;
        m.data_shape = r.data;
        m.weight_shape = weight_matrix(r);
        m.out_shape = Shape{m.data_shape.at(0), m.weight_shape[1]};
        m.use_bias = r.bias && !weights.bias_values(input_of(op, 2)).empty();
        if (r.frozen_weight) m.weight_len = weights.stream_count(op, weight);
        // A run-time factor of one tile is read in place: a driver may plan no scratch for it.
        else m.tmp_addr = op.tmp_addr < 0 && matmul_scratch_bytes(op, r) == 0 ? space_address("DATA", 0)
                                                                             : scratch_address(op);
        m.weight_addr = r.frozen_weight ? stream_address(weights, op, weight) : operand_address(weights, op, weight);
        m.data_addr = operand_address(op, input_of(op, 0));
        m.out_addr = output_address(op);
        // the product of more inputs per output than one fc command counts, in the user's words
        check_weight_rows(op.name_, m.weight_shape.at(0), s);
        check_weight_cols(op.name_, m.weight_shape.at(1), s.col_unit_by_switch());
        matmul(run, m, s);
        if (r.frozen_weight && !own)
            records::record_compression(request, r.record_on_reader ? op.weights_compression_ : weight.weights_compression_);
        records::record(request, m);
        // The model's own order, as the request's weight format names it.
        request.set("weight_shape", r.weight);
    });
    // The kinds are the request's, as the generator's entry answers it: the fc alone, also
    // when copies lead its words.
    if (!writes_nothing(op)) op.cmd_kinds.assign(1, "fc");
}

int64_t matmul_weight_count(const ir::Operator& op, bool bias) {
    int64_t n = input_of(op, 1).element_count();
    if (bias) n = checked_add(n, input_of(op, 2).element_count());
    return n;
}

}  // namespace npu::lower::ops
