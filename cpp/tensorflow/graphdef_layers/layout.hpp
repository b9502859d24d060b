// Layout operators, SpaceToBatchND and BatchToSpaceND (only folded into a dilated
// convolution, never compiled alone) and Pad: the hook bodies over the IR operator and
// Pad's typed fields. Plain C++; bind_layout.cpp registers the classes.
#pragma once

#include <cstdint>
#include <string>

#include "ir/operator.hpp"

namespace npu::ops {

// SpaceToBatchND (`to_batch`) and BatchToSpaceND: shapes only, so the convolution between
// them gets its input shape until the dilated-convolution patterns replace the three.
bool dilation_gen_shape(ir::Operator& op, bool to_batch);
// A constant input is refused: these have no compile-time value.
void dilation_prepare_content(const ir::Operator& op);
// Commands, weights and FLOPs: none exist for these alone, which is refused in one line
// naming the node (a NotImplementedError whose text is the "[ERROR] " line).
[[noreturn]] void dilation_unsupported(const ir::Operator& op);

// What Pad's shape step decides: the padding of the last three dimensions and the batch
// count of a 4-D input.
struct PadFields {
    int64_t dim4_batch = 1, pad_h0 = 0, pad_h1 = 0, pad_w0 = 0, pad_w1 = 0, pad_c0 = 0, pad_c1 = 0;
};

// Pad: zeros around the data; on the NPU a fill of the whole output, then one copy of
// each batch item into the interior.
bool pad_gen_shape(ir::Operator& op, PadFields& f);
void pad_prepare_content(ir::Operator& op);
// The commands go on behind those the operator holds.
void pad_write_op_cmd(ir::Operator& op, const PadFields& f);

}  // namespace npu::ops
