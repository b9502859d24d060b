// Batch normalisation: FusedBatchNorm on the batch-norm command, its scale, offset, mean and
// variance folded into a multiplier and an addend at compile time.
#include "normalization.hpp"

#include <cmath>

#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "hook_support.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/elementwise.hpp"
#include "lowering/flops.hpp"

namespace npu::ops {
namespace {

bool read_elsewhere(const ir::Operator& op, ir::Operator& constant) {
    for (ir::Operator* reader : constant.output_operators())
        if (reader != &op) return true;
    return false;
}

// The multiplier, then the addend from the next 4-byte boundary, as fp16 codes in the
// node's own read-only data.
void hold_folded(ir::Operator& op, BatchNormFields& f, const std::vector<double>& multiplier,
                 const std::vector<double>& addend, lower::WeightStore& weights) {
    const size_t c = multiplier.size(), at = c + (c & 1);
    std::vector<uint16_t> codes(at + c, 0);
    for (size_t i = 0; i < c; ++i) {
        codes[i] = fp16::from_float(static_cast<float>(multiplier[i]));
        codes[at + i] = fp16::from_float(static_cast<float>(addend[i]));
    }
    f.addend_offset = checked_mul(static_cast<int64_t>(at), ir::F16_BYTES);
    op.ro_size = checked_mul(static_cast<int64_t>(codes.size()), ir::F16_BYTES);
    weights.take_own_codes(op, std::move(codes));
}

}  // namespace

bool batch_norm_gen_shape(ir::Operator& op) {
    if (!every_input_shaped(op)) return false;
    if (static_cast<int64_t>(op.input_operators().size()) != op.input_num_)
        fail("[ERROR] " + op.name_ + " " + op.type_ + " input_ops error!");
    op.shape_ = input_shape(op, 0);
    op.size_ = checked_mul(shape_count(own_shape(op)), ir::F16_BYTES);
    return true;
}

void batch_norm_prepare_content(const ir::Operator& op) {
    refuse_constant_inputs(op, "[ERROR] FusedBatchNorm prepare content");
}

void batch_norm_update_weights(ir::Operator& op, BatchNormFields& f, lower::WeightStore& weights) {
    // Training mode is refused before the inputs are counted: in training mode the mean and
    // variance may be empty constants, which leave the operator fewer inputs.
    if (f.is_training.value_or(true)) fail("[ERROR] " + op.name_ + " " + op.type_ + " in training mode is not supported");
    if (op.input_operators().size() != 5) return;
    if (f.data_format && *f.data_format != "NHWC")
        fail("[ERROR] " + op.name_ + " " + op.type_ + " data format must be NHWC");
    ir::Operator &scale = input_of(op, 1), &offset = input_of(op, 2), &mean = input_of(op, 3),
                 &variance = input_of(op, 4);
    for (ir::Operator* p : {&scale, &offset, &mean, &variance})
        if (!p->is_content_prepared())
            fail("[ERROR] " + op.name_ + " " + op.type_ + " needs constant scale, offset, mean and variance");
    f.own_constants = &scale == &offset || read_elsewhere(op, scale) || read_elsewhere(op, offset);
    if (!f.own_constants && (scale.weights_processed_ || offset.weights_processed_))
        fail("[ERROR] " + op.name_ + " " + op.type_ + " folds its scale and offset a second time");
    const double epsilon = f.epsilon.value_or(0.0001);
    const std::vector<double> gamma = scale.values(), beta = offset.values(), mu = mean.values(),
                              var = variance.values();
    const size_t c = gamma.size();
    if (beta.size() != c || mu.size() != c || var.size() != c)
        fail("[ERROR] " + op.name_ + " " + op.type_ +
             " scale, offset, mean and variance must have one value per channel");
    // float32 arithmetic, as TensorFlow normalises float32 data
    std::vector<double> multiplier(c), addend(c);
    for (size_t i = 0; i < c; ++i) {
        const float m = static_cast<float>(gamma[i]) / std::sqrt(static_cast<float>(var[i]) + static_cast<float>(epsilon));
        multiplier[i] = m;
        addend[i] = static_cast<float>(beta[i]) - static_cast<float>(mu[i]) * m;
    }
    if (f.own_constants) {
        hold_folded(op, f, multiplier, addend, weights);
        return;
    }
    scale.set_values(std::move(multiplier));
    offset.set_values(std::move(addend));
    scale.weights_processed_ = offset.weights_processed_ = true;
}

void batch_norm_write_op_cmd(ir::Operator& op, const BatchNormFields& f, lower::RequestRecord& request) {
    if (lower::writes_nothing(op)) return;
    ir::Operator &data = input_of(op, 0), &multiplier = input_of(op, 1), &addend = input_of(op, 2);
    lower::BatchNormForm b;
    b.data0_addr = lower::input_address(data);
    if (f.own_constants) {
        b.data1_addr = lower::read_only_address(op);
        b.data2_addr = lower::read_only_address(op, f.addend_offset);
    } else {
        b.data1_addr = lower::input_address(multiplier);
        b.data2_addr = lower::input_address(addend);
    }
    b.shape = own_shape(op);
    b.out_addr = lower::output_address(op);
    lower::CommandRun run(op.cmd_addr);
    lower::batch_norm(run, b, lower::hook_settings(op));
    lower::records::record(request, b);
    lower::store_run(op, run);
}

int64_t batch_norm_flops(const ir::Operator& op) { return lower::per_element_flops(input_shape(op, 0)); }

}  // namespace npu::ops
