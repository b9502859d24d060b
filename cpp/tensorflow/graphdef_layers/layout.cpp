// SpaceToBatchND, BatchToSpaceND and Pad: shapes, Pad's value at compile time and its
// fill and copies (the lowering's pad plan, lowering/ops/pad.hpp).
#include "layout.hpp"

#include <utility>
#include <vector>

#include "common/hardware_limits.hpp"
#include "common/quoted_text.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/ops/pad.hpp"
#include "tensor_support.hpp"
#include "lowering/stream_keys.hpp"
#include "ir/value_writes.hpp"

namespace npu::ops {
namespace {

int64_t input_count(const ir::Operator& op) { return static_cast<int64_t>(op.input_operators().size()); }

}  // namespace

// Computes the shape for both directions: to_batch shrinks the block dimensions and multiplies the
// batch, the other way undoes it. False means that an input has no shape yet; every other obstacle
// is an error.
bool dilation_gen_shape(ir::Operator& op, bool to_batch) {
    if (!every_input_shaped(op)) return false;
    const std::string head = "[ERROR] " + op.name_ + " " + op.type_;
    const char* third = to_batch ? "paddings" : "crops";
    require_input_count(op, op.type_, op.input_num_);
    // The output shape is computed from the values of these two inputs, so knowing their shapes is
    // not enough.
    if (!input_of(op, 1).is_content_prepared() || !input_of(op, 2).is_content_prepared())
        fail(head + " block_shape op and " + third + " op must be prepared!: its block shape " +
             single_quoted(input_of(op, 1).name_) + " or its " + third + " " + single_quoted(input_of(op, 2).name_) +
             RUN_TIME);
    const Shape& block_dims = shape_of(input_of(op, 1));
    const Shape& pad_dims = shape_of(input_of(op, 2));
    // The tests run left to right, so each index is read only once its dimension is known to
    // exist. Two block sizes, shape [2], need a table of shape [2,2].
    if (block_dims.size() != 1 || pad_dims.empty() || block_dims[0] != pad_dims[0] || pad_dims.size() != 2 ||
        pad_dims[1] != 2)
        fail(head + " block_shape op or " + third + " op shape error!: its block shape " +
             single_quoted(input_of(op, 1).name_) + " of shape " + ints_text(block_dims) + " and its " + third + " " +
             single_quoted(input_of(op, 2).name_) + " of shape " + ints_text(pad_dims) +
             ", where a block shape is a list of n sizes and the " + third + " a table of n pairs");
    const Shape data = shape_of(input_of(op, 0));
    const Shape block = input_ints(op, 1), pads = input_ints(op, 2);
    // The loop below reads data[i + 1] and pads[2 * i + 1], and this check on the actual values
    // keeps both in range. The extra 1 is the batch dimension, which has no block size.
    if (block.size() + 1 > data.size() || pads.size() != 2 * block.size())
        fail(head + " block shape " + ints_text(block) + " does not fit data shape " + ints_text(data));
    Shape out = data;
    int64_t product = 1;
    for (size_t i = 0; i < block.size(); ++i) {
        const int64_t b = block[i];
        // Tested before b is used as a divisor; it also keeps product at 1 or more for the batch
        // division below.
        if (b < 1) fail(head + " block shape " + ints_text(block) + " holds an entry below 1");
        const int64_t d = data[i + 1];
        // Data [1,7,7,3] with blocks [2,2] and pairs (1,2), (1,2) gives (7 + 1 + 2) / 2 = 5 and
        // batch 1 * 4, so [4,5,5,3]. The way back gives 5 * 2 - 1 - 2 = 7 and batch 4 / 4 = 1.
        // Dimensions after the block ones stay as they are.
        out[i + 1] = to_batch ? floor_div(d + pads[2 * i] + pads[2 * i + 1], b) : d * b - pads[2 * i] - pads[2 * i + 1];
        product = checked_mul(product, b);
    }
    if (!to_batch && out[0] % product != 0)
        fail(head + " batch " + std::to_string(out[0]) + " is not divisible by the block product " +
             std::to_string(product));
    out[0] = to_batch ? checked_mul(out[0], product) : out[0] / product;
    op.shape_ = out;
    op.size_ = bytes_of(out);
    return true;
}

void dilation_prepare_content(const ir::Operator& op) {
    // Writes no value in either case: with an input still unprepared it simply returns, and only
    // the all-constant case is refused.
    if (inputs_prepared(op))
        fail("[ERROR] " + op.name_ + " " + op.type_ + " of a constant cannot be evaluated at compile time");
}

void dilation_unsupported(const ir::Operator& op) {
    // Refuses whenever it is called and looks at no neighbouring operators, so the caller decides
    // which operators end here.
    fail_not_implemented("[ERROR] " + op.name_ + " " + op.type_ +
                         " not supported: it compiles only as the SpaceToBatchND -> Conv2D -> BatchToSpaceND chain of "
                         "a dilated convolution");
}

bool pad_gen_shape(ir::Operator& op, PadFields& f) {
    if (!every_input_shaped(op)) return false;
    const std::string& name = op.name_;
    // Comes first because input_of(op, 1) is read right after it.
    if (input_count(op) != 2)
        fail("[ERROR] " + name + " Pad input_ops error: " + std::to_string(input_count(op)) + " inputs (" +
             input_names_text(op) + "), where a Pad reads its data and its paddings");
    const Shape& pad_dims = shape_of(input_of(op, 1));
    const std::string paddings = single_quoted(input_of(op, 1).name_);
    if (!input_of(op, 1).is_content_prepared())
        fail("[ERROR] " + name + " Pad input op1 must be prepared: its paddings " + paddings + RUN_TIME_PLURAL);
    if (pad_dims.size() != 2 || pad_dims[1] != 2)
        fail("[ERROR] " + name + " Pad paddings " + paddings + " of shape " + ints_text(pad_dims) +
             " are no table of two amounts per dimension");
    const Shape data = shape_of(input_of(op, 0));
    if (static_cast<int64_t>(data.size()) != pad_dims[0])
        fail("[ERROR] " + name + " Pad input_ops[1] error!: its paddings " + paddings + " give " +
             std::to_string(pad_dims[0]) + " pairs of amounts for data of shape " + ints_text(data) +
             ", where a Pad takes one pair per dimension");
    const Shape pads = input_ints(op, 1);
    // The table's shape was checked above, this checks the values it really holds; the indexing by
    // 2 * i + 1 below relies on it.
    if (pads.size() != 2 * data.size())
        fail("[ERROR] " + name + " Pad input_ops[1] error!: its paddings " + paddings + " hold " +
             std::to_string(pads.size()) + " amounts for data of shape " + ints_text(data) +
             ", where a Pad takes two per dimension");
    for (int64_t p : pads)
        if (p < 0) fail("[ERROR] " + name + " Pad paddings " + ints_text(pads) + " must not be negative");
    Shape out;
    // Data [1,5,5,3] with pairs (0,0), (1,2), (1,1), (0,0) becomes [1,8,7,3].
    for (size_t i = 0; i < data.size(); ++i) out.push_back(pads[2 * i] + data[i] + pads[2 * i + 1]);
    op.shape_ = out;
    op.size_ = bytes_of(out);
    if (count_at_least_one(out) <= 1) fail("[ERROR] pad num must > 1");
    const size_t r = data.size();
    auto row = [&](size_t i, int64_t& before, int64_t& after) {
        before = pads[2 * i];
        after = pads[2 * i + 1];
    };
    // The fields are filled from the last dimension backwards: rank 2 sets c and w, rank 3 adds h.
    // Fields of dimensions the data lacks keep what they held, and above rank 4 none is set
    // although the output shape stands.
    if (r >= 1 && r <= 4) {
        row(r - 1, f.pad_c0, f.pad_c1);
        if (r >= 2) row(r - 2, f.pad_w0, f.pad_w1);
        if (r >= 3) row(r - 3, f.pad_h0, f.pad_h1);
        if (r == 4) {
            // PadFields gets no amounts for the batch dimension, so padding there could not reach
            // the commands; only the batch size is kept.
            if (pads[0] != 0 || pads[1] != 0) fail("[ERROR] " + name + " Pad 4D batch pad not support");
            f.dim4_batch = data[0];
        }
    }
    return true;
}

void pad_prepare_content(ir::Operator& op) {
    if (!inputs_prepared(op)) return;
    const Shape& in = shape_of(input_of(op, 0));
    // Read again from the input and not from PadFields, so the value does not depend on the rank
    // limit of those fields. That there are two amounts per dimension was established by
    // pad_gen_shape.
    const Shape pads = input_ints(op, 1);
    std::vector<double> src = input_of(op, 0).values();
    const int64_t n_in = element_product(in, 0, in.size());
    // Shape [2,3] needs 6 values: 8 are cut to the first 6, while a single value is refused and
    // not repeated.
    if (n_in > static_cast<int64_t>(src.size()))
        fail("[ERROR] " + op.name_ + " Pad data holds fewer values than its shape");
    src.resize(static_cast<size_t>(n_in));  // the values the shape holds
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (size_t d = 0; d < in.size(); ++d) pairs.emplace_back(pads[2 * d], pads[2 * d + 1]);
    ir::write_values(op, lower::ops::padded_value(ir::Bulk(std::move(src)), in, pairs).doubles());
    // Set last, so a failure while padding leaves the operator unprepared.
    op.is_content_prepared_ = op.is_resident_ = true;
}

void pad_write_op_cmd(ir::Operator& op, const PadFields& f) {
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& s) {
        ir::Operator& data = input_of(op, 0);
        // Only the leading amounts are passed. The trailing ones are implied by the two shapes: a
        // height of 5 with 1 before it and an output of 8 leaves 2 behind it.
        const lower::ops::PadRecord record{f.dim4_batch, f.pad_h0, f.pad_w0, f.pad_c0};
        lower::ops::pad_commands(run, shape_of(data), own_shape(op), record, lower::operand_address(op, data),
                                 lower::output_address(op), s,
                                 "[ERROR] Pad input shape len > " + std::to_string(limits::high(limits::Limit::PadRank)) +
                                     " not supported");
    }, lower::Frame::Append);
}

}  // namespace npu::ops
