// One-input math, Exp, ExpTemp, Log, Sqrt, Square, Reciprocal, Neg and Rsqrt: the hook
// bodies over the IR operator. Plain C++; bind_unary.cpp registers the classes.
//
// Each is one arithmetic request on the NPU (Rsqrt two, through a temporary buffer), or
// its value at compile time when its input's value is known.
#pragma once

#include <cstdint>
#include <string>

#include "ir/operator.hpp"
#include "lowering/request_record.hpp"

namespace npu::ops {

// The command form a member of `type` starts with (null: its writer sets one).
const char* unary_command(const std::string& type);

// The output takes its input's shape; false while the input has none.
bool unary_gen_shape(ir::Operator& op);
// The value computed in double precision from the input's value, when that is known.
void unary_prepare_content(ir::Operator& op, const std::string& type);
// The shared writer: one tensor-with-scalar request whose calculation the operator's type
// names, the scalar 0 (first when `cmd_op` is "TensorRScalar").
void unary_base_write_op_cmd(ir::Operator& op, lower::RequestRecord& request);
// The writer of the member `type`; `request` records its (last) request.
void unary_write_op_cmd(ir::Operator& op, const std::string& type, lower::RequestRecord& request);
// Rsqrt's temporary buffer: the square roots, one fp16 per input element.
void rsqrt_acquire_tmp_size(ir::Operator& op);
// The FLOPs by the input's shape; none for a member without a formula.
int64_t unary_flops(const ir::Operator& op, const std::string& type);

}  // namespace npu::ops
