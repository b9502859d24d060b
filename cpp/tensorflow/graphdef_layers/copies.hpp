// One-input operators on the NPU, Fp16ToFp32, the copy the compile driver puts behind
// every model output, and Abs: the hook bodies over the IR operator. Plain C++;
// bind_copy.cpp registers the classes.
#pragma once

#include <cstdint>

#include "ir/operator.hpp"
#include "lowering/request_record.hpp"

namespace npu::ops {

// One input, one output of the input's shape and `element_bytes` per element; `word`
// names the class in the messages. False while the input has no shape.
bool single_input_gen_shape(ir::Operator& op, const char* word, int64_t element_bytes);
// Copies and conversions move a tensor computed at run time: a compile-time input is refused.
void refuse_constant_input(const ir::Operator& op, const char* word);

// One conversion: the fp16 input into the operator's own fp32 buffer.
void fp16_to_fp32_write_op_cmd(ir::Operator& op);
// The input buffer into the operator's own buffer, by the copy planner's requests.
void copy_write_op_cmd(ir::Operator& op);

// |x| by the shared one-input math plan (lowering/ops/unary.hpp): the maxima and minima
// with 0 in the temporary buffer's two halves, then their difference into the output;
// `request` records the last command.
void abs_prepare_content(ir::Operator& op);
void abs_acquire_tmp_size(ir::Operator& op);
void abs_write_op_cmd(ir::Operator& op, lower::RequestRecord& request);

}  // namespace npu::ops
