// The two-operand arithmetic operators (ArithBase: Add, Mul, Sub, Div): the hook bodies over
// the IR operator and the fields the converter chose. Plain C++; bind_ops_arith.cpp
// registers the classes.
//
// The converter chose the command form (the IR operator's `cmd_op`), whether the small
// operand is first expanded by a matrix multiply, and which operand is the large one; Sub
// and Div whose small operand comes first in a form that puts the large one first take a
// fix-up command (0 - x, 1 / x).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eltwise_commands.hpp"
#include "ir/operator.hpp"
#include "lowering/request_record.hpp"
#include "lowering/weight_request.hpp"
#include "op_support.hpp"

namespace npu::torch_ops {

// Refuses positions other than 0 and 1 in either order, naming the operator.
OperandPositions checked_positions(const std::string& name, int64_t large, int64_t small);

struct ArithFields {
    bool need_expand_cmd = false;
    std::optional<OperandPositions> positions;  // none: the converter named none
    bool negation = false, reciprocal = false;
};
// The positions where a step needs them; none is an internal fault, naming the operator.
const OperandPositions& positions_of(const ir::Operator& op, const ArithFields& f);

// The fix-up flags of a Sub or Div of the form `cmd_op` with its small operand at
// `positions.small` (a form that puts the small operand in its place reads no position);
// none for Add and Mul.
void mark_fix_up(const ir::Operator& op, ArithFields& f);

// Where the output's layout permutation comes from: none (the output is held in the source
// layout), or the input at `input` whose data is held in the NPU's layout.
struct LayoutSource {
    std::optional<size_t> input;
};

// The broadcast of the two operands, with its size; the layout source from the data
// formats of the operator and its inputs ("SAME": the source layout, "NS": the NPU's).
LayoutSource arith_gen_shape(ir::Operator& op, const std::string& own_format, const std::string& in0_format,
                             const std::string& in1_format);

// The expansion's row of ones as the matrix multiply streams it (lower::lay_out_ones_row):
// its values and words, the record of compressed words kept in the operator's
// `weights_compression_`; none for an operator that expands nothing.
using ExpansionWeights = lower::OnesRow;
std::optional<ExpansionWeights> arith_update_weights(ir::Operator& op, const ArithFields& f, lower::WeightStore& weights);
// Behind an expansion's ones row (`row_bytes` of words, the first of the operator's own
// streams in its read-only data), the small operand is claimed as its values lie: a
// constant another reader holds in another layout is copied behind the row.
void arith_claim_expanded(ir::Operator& op, const ArithFields& f, lower::WeightStore& weights, int64_t row_bytes);

// The scratch: the expanded operand and the result before its fix-up. `weight_words`: the
// word count of the expansion's stream (its read-only size).
void arith_acquire_tmp_size(ir::Operator& op, const ArithFields& f, int64_t weight_words);

// The commands, the request recorded in `request`; nothing for an operator that writes
// none. `weight_len`: the element count of the expansion's values.
void arith_write_op_cmd(ir::Operator& op, const ArithFields& f, int64_t weight_len, lower::WeightStore& weights,
                        lower::RequestRecord& request);

// The expansion of the small operand `small` for the form `cmd_op`.
eltwise::Expansion arith_expansion(ir::Operator& op, const std::string& cmd_op, ir::Operator& small);

}  // namespace npu::torch_ops
