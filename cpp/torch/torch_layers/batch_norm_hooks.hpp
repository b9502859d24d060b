// The batch-norm operator's hook bodies over the IR operator: the layout it keeps, the
// channel axis of its held data, and its value when the data is known while compiling.
// Plain C++; bind_ops_batch_norm.cpp registers TempBatchNorm and FusedBatchNorm.
#pragma once

#include <string>
#include <vector>

#include "held_layout.hpp"
#include "ir/operator.hpp"
#include "lowering/request_record.hpp"
#include "lowering/weight_request.hpp"
#include "op_support.hpp"

namespace npu::torch_ops::batch_norm {

// The inverse of a permutation: entry p[i] of the result is i. A list that is no
// permutation of its positions is refused naming the operator.
lower::Axes inverse_permutation(const std::string& name, const lower::Axes& p);

// The axis of the held data (shape `held`, layout `layout`) that carries the channels:
// the one the model's axis 1 comes from. Data kept in the model's order is channel-last
// only as a matrix [N, C]; other ranks are refused, as is a layout under which the
// channels are not the last held axis (the BN command scales the last axis).
size_t channel_axis(const std::string& name, const Shape& held, const LayoutAxes& layout);

// FusedBatchNorm's shape step: the data's shape and layout, the size in the compile's
// element size.
void gen_shape(ir::Operator& op);

// data * gamma[c] + beta[c] in the held order, c the element's channel: what the BN
// command computes from the folded scale and offset. The epsilon is in the scale already
// (weight / sqrt(var + eps)); dividing by sqrt(1 + eps) again would give a constant that
// differs from the same batch norm computed at run time and from torch's.
std::vector<float> fold_values(const std::string& name, const std::vector<float>& data, const Shape& held,
                               size_t channel_axis, const std::vector<float>& gamma, const std::vector<float>& beta);

// The folded scale and offset (inputs 1 and 2, constants of their own), which the BN
// command reads where they lie: each takes the fp16 codes of its values as its hardware
// form, the weight content's bytes at its address (a constant no layout reads had none,
// and the image held zeros there).
void update_weights(ir::Operator& op, lower::WeightStore& weights);

// FusedBatchNorm's compile-time value: with its data, scale and offset known, the folded
// values above in the data's held order; nothing while an input is computed at run time.
void prepare_content(ir::Operator& op);

// The BN command over the data and the scale and offset constants (inputs 1 and 2, the
// fold's own), recorded in `request`; nothing for an operator that writes none.
void write_op_cmd(ir::Operator& op, lower::RequestRecord& request);

}  // namespace npu::torch_ops::batch_norm
