// Batch normalisation, FusedBatchNorm: the hook bodies over the IR operator, the node's
// attributes as typed fields and the folded constants it keeps. Plain C++;
// bind_normalization.cpp registers the class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ir/operator.hpp"
#include "lowering/ops/batch_norm.hpp"
#include "lowering/request_record.hpp"
#include "lowering/weight_request.hpp"

namespace npu::ops {

// The node's attributes (none: the node gives none; TensorFlow's defaults then: training
// mode, epsilon 0.0001, NHWC) and, as the plan's record, what the weight step decided:
// whether the multiplier and the addend lie in the node's own read-only data, and the
// bytes from one to the other there.
struct BatchNormFields : lower::ops::BatchNormRecord {
    std::optional<bool> is_training;
    std::optional<std::string> data_format;
    std::optional<double> epsilon;
};

bool batch_norm_gen_shape(ir::Operator& op);
void batch_norm_prepare_content(const ir::Operator& op);
// The command computes data x multiplier + addend per channel: scale, offset, mean and
// variance folded once, into the scale and offset constants when this node alone reads
// them, else into the node's own read-only data (`weights`' take_own_codes).
void batch_norm_update_weights(ir::Operator& op, BatchNormFields& f, lower::WeightStore& weights);
// The batch-norm command, recorded in `request`; nothing for an operator that writes none.
void batch_norm_write_op_cmd(ir::Operator& op, const BatchNormFields& f, lower::RequestRecord& request);
int64_t batch_norm_flops(const ir::Operator& op);

}  // namespace npu::ops
