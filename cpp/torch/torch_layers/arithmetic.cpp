// The arithmetic operators' hook bodies: the output is the broadcast of the operands; the
// commands come from the plain plans of eltwise_commands.hpp, the expansion's weights from
// the lowering's matrix-multiply layout.
#include "arithmetic.hpp"

#include <algorithm>

#include "common/fp16.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/lowering.hpp"
#include "lowering/stream_keys.hpp"
#include "lowering/weight_request.hpp"
#include "lowering/ops/operands.hpp"
#include "numeric/numeric_support/shapes.hpp"
#include "op_support.hpp"

namespace npu::torch_ops {
namespace {

ir::Operator& small_operand(const ir::Operator& op, const ArithFields& f) {
    return input_at(op, static_cast<size_t>(positions_of(op, f).small));
}

// The fp16 code of a constant small operand's one element: its value's first element, or,
// for a view of a constant (a slice or select of one element), the root's value it views.
int64_t scalar_code(ir::Operator& small, lower::WeightStore& weights) {
    const std::vector<double> values = small.has_value() ? small.values() : std::vector<double>{};
    if (!values.empty()) return fp16::from_float(static_cast<float>(values.front()));
    if (!lower::is_constant_stream(small))
        fail("[ERROR] The scalar operand " + small.name_ + " has no value known while compiling");
    return fp16::from_float(static_cast<float>(lower::viewed_scalar(small, weights)));
}

}  // namespace

OperandPositions checked_positions(const std::string& name, int64_t large, int64_t small) {
    if (!((small == 0 && large == 1) || (small == 1 && large == 0)))
        fail("[BUG] " + name + " names its operands at positions " + std::to_string(small) + " and " +
             std::to_string(large));
    return {static_cast<int>(large), static_cast<int>(small)};
}

const OperandPositions& positions_of(const ir::Operator& op, const ArithFields& f) {
    if (!f.positions) fail("[BUG] " + op.name_ + " has no operand positions");
    return *f.positions;
}

void mark_fix_up(const ir::Operator& op, ArithFields& f) {
    f.negation = f.reciprocal = false;
    if (op.type_ != "Sub" && op.type_ != "Div") return;
    if (op.cmd_op == "TensorRScalar" || op.cmd_op == "ElementWise") return;
    if (!eltwise::needs_fix_up(op.cmd_op, positions_of(op, f).small)) return;
    (op.type_ == "Sub" ? f.negation : f.reciprocal) = true;
}

LayoutSource arith_gen_shape(ir::Operator& op, const std::string& own_format, const std::string& in0_format,
                             const std::string& in1_format) {
    const Shape shape = broadcast_shape(dims_of(input_at(op, 0)), dims_of(input_at(op, 1)), "broadcasting error");
    op.set_own_shape(shape);
    op.size_ = tensor_bytes(op, shape);
    if (own_format == "SAME") return {};
    if (in0_format == "NS") return {0};
    if (in1_format == "NS") return {1};
    fail("[ERROR] " + op.type_ + " operator " + op.name_ + ": input data format wrong! " + op.type_ +
         " data format: NS, in0 data format: SAME, in1 data format: SAME!");
}

eltwise::Expansion arith_expansion(ir::Operator& op, const std::string& cmd_op, ir::Operator& small) {
    const Shape small_dims = dims_of(small);
    return lower::ops::expansion_of(op, cmd_op, small_dims, own_dims_of(op),
                                    "[BUG] " + op.name_ + " " + op.type_ + " shape " +
                                        lower::ops::ints_text(shapes::simplify_shape(small_dims)) + " error");
}

std::optional<lower::OnesRow> arith_update_weights(ir::Operator& op, const ArithFields& f, lower::WeightStore& weights) {
    // An operation computed while compiling (a constant of its own) writes no command, so
    // it reads no stream of its operands.
    if (lower::writes_nothing(op)) return std::nullopt;
    ir::Operator& small = small_operand(op, f);
    ir::Operator& large = input_at(op, static_cast<size_t>(positions_of(op, f).large));
    // The constant operands the command reads from memory ask for their values as they lie
    // (a scalar's command holds its value, and the address of its stream too); an expanded
    // operand asks behind the row of ones (arith_claim_expanded).
    lower::claim_operands(op, {&large, f.need_expand_cmd ? nullptr : &small}, weights);
    if (!f.need_expand_cmd) return std::nullopt;
    const eltwise::Expansion e = arith_expansion(op, op.cmd_op, small);
    lower::OnesRow row = lower::lay_out_ones_row(e.out, *lower::hook_context(op));
    op.weights_compression_ = row.compression;
    return row;
}

void arith_claim_expanded(ir::Operator& op, const ArithFields& f, lower::WeightStore& weights, int64_t row_bytes) {
    if (!f.need_expand_cmd || lower::writes_nothing(op)) return;
    lower::note_own_codes(op, lower::held_key(op, "expansion ones row"), row_bytes);
    lower::claim_operands(op, {&small_operand(op, f)}, weights);
}

void arith_acquire_tmp_size(ir::Operator& op, const ArithFields& f, int64_t weight_words) {
    eltwise::Expansion e;
    if (f.need_expand_cmd) {
        e = arith_expansion(op, op.cmd_op, small_operand(op, f));
        op.ro_size = checked_mul(weight_words, ir::F16_BYTES);
    }
    op.tmp_size = eltwise::arith_tmp_size(f.need_expand_cmd, e, f.negation || f.reciprocal, op.size_, op.tmp_size);
}

void arith_write_op_cmd(ir::Operator& op, const ArithFields& f, int64_t weight_len, lower::WeightStore& weights,
                        lower::RequestRecord& request) {
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        eltwise::ArithPlan p;
        p.op_type = op.type_;
        p.cmd_op = op.cmd_op;
        p.expand = f.need_expand_cmd;
        p.negation = f.negation;
        p.reciprocal = f.reciprocal;
        p.small_index = positions_of(op, f).small;
        p.in0_addr = lower::operand_address(weights, op, input_at(op, 0));
        p.in1_addr = lower::operand_address(weights, op, input_at(op, 1));
        p.out_addr = lower::output_address(op);
        p.tmp_addr = op.tmp_size > 0 ? lower::scratch_address(op) : 0;
        p.shape = own_dims_of(op);
        ir::Operator& small = small_operand(op, f);
        if (p.cmd_op == "TensorScalar" || p.cmd_op == "TensorRScalar") p.scalar = scalar_code(small, weights);
        if (p.expand) {
            p.expansion = arith_expansion(op, op.cmd_op, small);
            p.weight_addr = lower::read_only_address(op);
            p.weight_len = weight_len;
        }
        const eltwise::OneForm form = eltwise::arithmetic(run, p, settings);
        std::visit([&request](const auto& placed) { lower::records::record(request, placed); }, form);
    });
}

}  // namespace npu::torch_ops
