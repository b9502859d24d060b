// One-input operators on the NPU, Fp16ToFp32, the copy the compile driver puts behind
// every model output, and Abs: the hook bodies over the IR operator. Plain C++;
// bind_copy.cpp registers the classes.
#pragma once

#include <cstdint>

#include "ir/operator.hpp"
#include "lowering/request_record.hpp"
#include "lowering/weight_request.hpp"

namespace npu::ops {

// One input, one output of the input's shape and `element_bytes` per element; `word`
// names the class in the messages. False while the input has no shape.
bool single_input_gen_shape(ir::Operator& op, const char* word, int64_t element_bytes);
// Copies and conversions move a tensor computed at run time: a compile-time input is refused.
void refuse_constant_input(const ir::Operator& op, const char* word);

// One conversion: the fp16 input into the operator's own fp32 buffer.
void fp16_to_fp32_write_op_cmd(ir::Operator& op, lower::WeightStore& weights);
// The input buffer into the operator's own buffer, by the copy planner's requests.
void copy_write_op_cmd(ir::Operator& op, lower::WeightStore& weights);
// The weights step of a copy or conversion: a constant it reads (a graph output that is a constant) claims
// its values as they lie, so that the copy reads them by their key, never from the block of
// a constant another reader laid out in its own layout.
void copy_update_weights(ir::Operator& op, lower::WeightStore& weights);

// |x| by the shared one-input math plan (lowering/ops/unary.hpp): the maxima and minima
// with 0 in the temporary buffer's two halves, then their difference into the output;
// `request` records the last command.
void abs_prepare_content(ir::Operator& op);
void abs_acquire_tmp_size(ir::Operator& op);
void abs_write_op_cmd(ir::Operator& op, lower::RequestRecord& request);

}  // namespace npu::ops
