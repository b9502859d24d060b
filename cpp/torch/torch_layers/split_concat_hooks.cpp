/*
 * Gives a split, a view of one split piece and a concat their shapes, compile-time values and
 * device commands. The shape steps come first: they write a checked, non-negative axis back into
 * the fields, and the value and command steps cast that axis to an index without testing it again.
 * A Split's output shapes are also the table its SubSplits use: the piece's shape, its start in
 * the shared buffer and its bounds are derived from them. The value steps do nothing while an
 * input is unknown, which leaves the work to the commands or the view.
 */
#include "torch/torch_layers/split_concat_hooks.hpp"

#include <vector>

#include "common/errors.hpp"
#include "ir/compile_graph.hpp"
#include "ir/value_folds.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/ops/join.hpp"
#include "lowering/ops/operands.hpp"
#include "lowering/ops/split.hpp"
#include "torch/torch_layers/op_support.hpp"
#include "ir/value_writes.hpp"

namespace npu::torch_ops::split_concat {

namespace {

using lower::ops::SplitCut;

int64_t normalized(int64_t dim, size_t rank) { return torch_dimension(dim, rank); }

// The cast needs the axis split_gen_shape stored; a raw -1 would become a huge index.
SplitCut cut_of(ir::Operator& op, const SplitFields& f) {
    return {dims_of(input_at(op, 0)), static_cast<size_t>(f.dim), f.split_sizes};
}

// Each SubSplit step passes through here before it reads the input's output shapes as pieces.
ir::Operator& split_of(ir::Operator& op) {
    ir::Operator& split = input_at(op, 0);
    if (split.type_ != "Split") fail("[ERROR] NPU Split Operator structure is wrong!");
    return split;
}

// The piece `sub_index` of the Split `split`: refused naming the SubSplit when it has none.
size_t piece_of(const ir::Operator& op, ir::Operator& split, int64_t sub_index) {
    // A negative index is refused, not counted from the end: -1 does not mean the last piece.
    const size_t pieces = split.output_shapes().size();
    if (sub_index < 0 || static_cast<size_t>(sub_index) >= pieces)
        fail_index("[ERROR] " + op.name_ + " reads piece " + std::to_string(sub_index) + " of " + split.name_ +
                   ", which has " + std::to_string(pieces) + " pieces");
    return static_cast<size_t>(sub_index);
}

// The element at which piece `k` starts in the Split's buffer.
int64_t piece_start(ir::Operator& split, size_t k) {
    // The result counts elements, not bytes. Pieces of shapes [2, 4], [3, 4] and [1, 4] start at
    // 0, 8 and 20.
    int64_t at = 0;
    for (size_t i = 0; i < k; ++i) at = checked_add(at, count_at_least_one(split.output_shapes()[i]));
    return at;
}

}  // namespace

void split_gen_shape(ir::Operator& op, SplitFields& f, const LayoutAxes& ns_layout) {
    const Shape in = dims_of(input_at(op, 0));
    // A negative axis counts from the input's own rank, before the layout is consulted: -1 of a
    // three-dimensional input means entry 2, whatever the layout's length.
    if (f.dim < 0) f.dim += static_cast<int64_t>(in.size());
    if (ns_layout) {
        if (in.size() != 4 && in.size() != 3)
            fail("When the input data format of split operator is NS, the input dims of split "
                 "operator should be 4 or 3!");
        // From here the axis is a position in the held shape. With a layout of 0, 2, 3, 1, axis 3
        // becomes 1.
        f.dim = ns_layout->at(static_cast<size_t>(normalized(f.dim, ns_layout->size())));
    }
    f.dim = normalized(f.dim, in.size());
    const auto k = static_cast<size_t>(f.dim);
    int64_t total = 0;
    for (int64_t s : f.split_sizes) {
        // The sum alone would not catch this: sizes 5 and -1 add up to an axis of 4.
        if (s < 0) fail_value("split_with_sizes expects split_sizes have only non-negative entries, but got split_sizes=" + list_text(f.split_sizes));
        total = checked_add(total, s);
    }
    if (total != in[k])
        fail_value("split_with_sizes expects split_sizes to sum exactly to " + std::to_string(in[k]) +
                   " (input tensor's size at dimension " + std::to_string(k) + "), but got split_sizes=" +
                   list_text(f.split_sizes));
    const SplitCut cut{in, k, f.split_sizes};
    std::vector<Shape> pieces;
    for (size_t p = 0; p < f.split_sizes.size(); ++p) pieces.push_back(lower::ops::piece_shape(cut, p));
    op.set_output_shapes(std::move(pieces));
    // The pieces partition the input, so one buffer of the input's size holds them all.
    op.size_ = tensor_bytes(op, in);
}

void split_prepare_content(ir::Operator& op, const SplitFields& f) {
    if (!inputs_known(op)) return;
    mark_prepared(op);
    const std::vector<ir::Bulk> pieces = lower::ops::split_values(op, lower::ops::value_of(input_at(op, 0)), cut_of(op, f));
    // An empty size list passes the shape step only for an axis of length 0. It yields no pieces,
    // so an empty value is written instead of concatenating nothing.
    ir::write_value(op, pieces.empty() ? ir::Bulk() : ir::concatenated(pieces, 0));
}

void split_write_op_cmd(ir::Operator& op, const SplitFields& f) {
    ir::Operator& data = input_at(op, 0);
    const SplitCut cut = cut_of(op, f);
    std::vector<size_t> every;
    for (size_t p = 0; p < cut.sizes.size(); ++p) every.push_back(p);
    // The callback holds the cut and the piece list by reference, so it has to run before this
    // function returns.
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& s) {
        lower::ops::split_copies(run, op, data, cut, every, s);
    });
}

void sub_split_gen_shape(ir::Operator& op, int64_t sub_index) {
    ir::Operator& split = split_of(op);
    // The Split's shape step must have run by now, since its output shapes supply the piece.
    const Shape piece = split.output_shapes().at(piece_of(op, split, sub_index));
    op.set_own_shape(piece);
    op.size_ = tensor_bytes(op, piece);
}

void sub_split_prepare_content(ir::Operator& op, int64_t sub_index) {
    if (!inputs_known(op)) return;
    mark_prepared(op);
    ir::Operator& split = split_of(op);
    const size_t k = piece_of(op, split, sub_index);
    const ir::Bulk all = lower::ops::value_of(split);
    // Pieces are packed whole, so a piece is one contiguous run whichever axis was split. For
    // shapes [2, 4] and [3, 4], piece 1 is the 12 elements from element 8.
    const int64_t from = piece_start(split, k), count = element_product(split.output_shapes()[k], 0, split.output_shapes()[k].size());
    if (from + count > all.count()) fail("[BUG] " + op.name_ + " reads past its Split's value");
    ir::write_value(op, ir::strided(all, {count}, {1}, from));
}

void sub_split_set_ref_info(ir::Operator& op, int64_t sub_index) {
    if (op.is_content_prepared_) return;
    ir::Operator& split = split_of(op);
    const size_t k = piece_of(op, split, sub_index);
    // The view's offset is in bytes of 16-bit elements, so a piece starting at element 8 lies at
    // byte 16.
    ir::make_view(op, split, ir::RefMode::ValueRef, checked_mul(piece_start(split, k), ir::F16_BYTES));
}

void concat_gen_shape(ir::Operator& op, ConcatFields& f, const std::string& data_format,
                      const std::vector<ConcatInput>& inputs, const LayoutAxes& ns_layout) {
    const std::vector<ir::Operator*> data = op.input_operators();
    // The two lists are read in parallel below, and entry 0 of each serves as the reference, so
    // they must be non-empty and equally long.
    if (data.empty() || inputs.size() != data.size()) fail_index("list index out of range: " + op.name_ + " has no input");
    const Shape first = dims_of(*data[0]);
    if (f.dim < 0) f.dim += static_cast<int64_t>(first.size());
    if (data_format == "NS") {
        if (first.size() != 4 && first.size() != 3)
            fail("When the input data format of concat operator is NS, the input dims of concat "
                 "operator should be 4 or 3!");
        if (!ns_layout) fail_key("transpose_dim");
        f.dim = ns_layout->at(static_cast<size_t>(normalized(f.dim, ns_layout->size())));
    }
    auto layout_text = [](const LayoutAxes& l) { return l ? list_text(*l) : std::string("None"); };
    for (size_t i = 0; i < inputs.size(); ++i) {
        const ConcatInput& in = inputs[i];
        if (in.data_format != data_format)
            fail("[ERROR] Concat operator " + op.name_ + ": the data format of input tensor error.Concat operator data format: " +
                 data_format + ", input" + std::to_string(i) + " " + in.name + " data format: " + in.data_format + "!");
        // One axis position is applied to all the held shapes, so inputs with differing layouts
        // would be joined along different logical axes.
        if (in.layout != inputs[0].layout)
            fail("[ERROR] Concat operator " + op.name_ +
                 ": the transpose_dim attribute of input tensor error. input0 transpose_dim: " +
                 layout_text(inputs[0].layout) + ", input" + std::to_string(i) + " " + in.name + " transpose_dim: " +
                 layout_text(in.layout) + "!");
    }
    f.dim = normalized(f.dim, first.size());
    std::vector<Shape> shapes;
    for (ir::Operator* in : data) shapes.push_back(dims_of(*in));
    lower::ops::JoinMismatch why;
    const Shape out = lower::ops::joined_shape(shapes, static_cast<size_t>(f.dim), why);
    // The joined shape is used only when no mismatch was reported; otherwise the message lists the
    // input shapes in order.
    if (why != lower::ops::JoinMismatch::None) {
        std::string all;
        for (const Shape& s : shapes) all += (all.empty() ? "" : ", ") + list_text(s);
        fail_value("[ERROR] Concat operator " + op.name_ + ": the input shapes " + all + " do not join along dimension " +
                   std::to_string(f.dim) + "!");
    }
    op.set_own_shape(out);
    op.size_ = tensor_bytes(op, out);
}

void concat_prepare_content(ir::Operator& op, const ConcatFields& f) {
    if (!inputs_known(op)) return;
    mark_prepared(op);
    const std::vector<ir::Operator*> data = op.input_operators();
    const auto k = static_cast<size_t>(f.dim);
    std::vector<int64_t> chunks;
    for (ir::Operator* in : data) {
        const Shape s = dims_of(*in);
        // A chunk is what one input adds to each output row: its elements from the join axis
        // onward. Joining [2, 3] and [2, 5] along axis 1 gives chunks of 3 and 5.
        chunks.push_back(element_product(s, k, s.size()));
    }
    const Shape out = own_dims_of(op);
    // The row count is the product of the output's axes before the join axis: 2 in that example,
    // so 2 rows of 8 elements.
    ir::write_value(op, lower::ops::join_values(op, data, chunks, element_product(out, 0, k)));
}

void concat_write_op_cmd(ir::Operator& op, const ConcatFields& f) {
    const std::vector<ir::Operator*> data = op.input_operators();
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& s) {
        // The output shape is read from the operator when the callback runs, so the shape step
        // must already have stored it.
        lower::ops::join_copies(run, op, data, own_dims_of(op), static_cast<size_t>(f.dim), s);
    });
}

}  // namespace npu::torch_ops::split_concat
