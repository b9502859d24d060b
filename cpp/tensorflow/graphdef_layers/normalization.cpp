// Batch normalisation: FusedBatchNorm on the batch-norm command, its scale, offset, mean and
// variance folded into a multiplier and an addend at compile time.
#include "normalization.hpp"

#include "common/shape_math.hpp"
#include "hook_support.hpp"
#include "lowering/ops/batch_norm.hpp"

namespace npu::ops {

bool batch_norm_gen_shape(ir::Operator& op) {
    if (!every_input_shaped(op)) return false;
    require_input_count(op, op.type_, op.input_num_);
    op.shape_ = input_shape(op, 0);
    op.size_ = checked_mul(count_at_least_one(own_shape(op)), ir::F16_BYTES);
    return true;
}

void batch_norm_prepare_content(const ir::Operator& op) {
    refuse_constant_inputs(op, "FusedBatchNorm prepare content");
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
    f.own_constants = lower::ops::needs_own_constants(op);
    if (!f.own_constants && (scale.weights_processed_ || offset.weights_processed_))
        fail("[ERROR] " + op.name_ + " " + op.type_ + " folds its scale and offset a second time");
    // The statistics as the model gives them: a constant another reader laid into its own
    // stream (a convolution's bias) keeps the values it had.
    const std::vector<double> gamma = weights.bias_values(scale), beta = weights.bias_values(offset),
                              mu = weights.bias_values(mean), var = weights.bias_values(variance);
    const size_t c = gamma.size();
    if (beta.size() != c || mu.size() != c || var.size() != c)
        fail("[ERROR] " + op.name_ + " " + op.type_ +
             " scale, offset, mean and variance must have one value per channel");
    // float32 steps, as TensorFlow normalises float32 data
    const lower::ops::FoldedStatistics folded = lower::ops::fold_batch_norm(
        {gamma, beta, mu, var, f.epsilon.value_or(0.0001)}, lower::ops::StatisticsRounding::SingleFromFactor);
    lower::ops::place_constants(op, f, folded, weights);
}

void batch_norm_write_op_cmd(ir::Operator& op, const BatchNormFields& f, lower::RequestRecord& request) {
    lower::ops::write_batch_norm_commands(op, f, request);
}

int64_t batch_norm_flops(const ir::Operator& op) { return lower::ops::batch_norm_flop_count(op); }

}  // namespace npu::ops
