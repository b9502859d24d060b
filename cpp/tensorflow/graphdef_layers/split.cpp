// Split and SubSplit: the split's parts as one buffer of parts, each port a view of its part.
#include "split.hpp"

#include <string>
#include <vector>

#include "common/quoted_text.hpp"
#include "ir/compile_graph.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/ops/split.hpp"
#include "factory.hpp"
#include "tensor_support.hpp"
#include "ir/value_writes.hpp"

namespace npu::ops {

int64_t split_parts(const ir::Operator& op, const SplitFields& f) {
    // The axis is empty until split_gen_shape stores it, so this check also catches a later step
    // that runs too early.
    if (!f.num_split || *f.num_split < 1 || !f.dim)
        fail("[BUG] " + op.name_ + " Split has no parts yet: gen_shape has not run");
    return *f.num_split;
}

size_t split_axis(const ir::Operator& op, const SplitFields& f, const Shape& data) {
    // Called for its refusal alone: it ensures f.dim holds a value before the dereference below.
    split_parts(op, f);
    const int64_t rank = static_cast<int64_t>(data.size());
    // A negative axis counts from the end: -1 with rank 3 becomes 2. What is still outside the
    // rank is refused.
    const int64_t a = *f.dim < 0 ? *f.dim + rank : *f.dim;
    if (a < 0 || a >= rank)
        fail("[ERROR] " + op.name_ + " Split axis " + std::to_string(*f.dim) + " is out of range for data shape " +
             ints_text(data));
    return static_cast<size_t>(a);
}

bool split_gen_shape(ir::Operator& op, SplitFields& f) {
    if (!every_input_shaped(op)) return false;
    op.cmd_op = "Copy";
    const std::string& name = op.name_;
    require_input_count(op, "Split", op.input_num_);
    ir::Operator& axis = input_of(op, 0);
    if (!axis.is_content_prepared())
        fail("[ERROR] " + name + " Split input op0 must be prepared!: its axis " + single_quoted(axis.name_) + RUN_TIME);
    const std::vector<double> v = axis.values();
    // Checked before v[0] is read; an axis input with no value or several stops at this point.
    if (v.size() != 1)
        fail("[ERROR] " + name + " Split input_ops[0] error!: its axis " + single_quoted(axis.name_) + " holds " +
             std::to_string(v.size()) + " values, where the axis of a split is one number");
    if (!f.num_split) fail("[ERROR] " + name + " Split has no readable num_split attribute");
    if (*f.num_split < 1)
        fail("[ERROR] " + name + " Split num_split " + std::to_string(*f.num_split) + " must be at least 1");
    // An axis of shape [1] also holds one value and passes the count check above, so the shape is
    // tested on its own.
    if (!input_shape(op, 0).empty())
        fail("[ERROR] " + name + " Split axis must be a scalar, not of shape " + ints_text(input_shape(op, 0)));
    // Must be stored before split_axis is called, which refuses an empty axis. The value as given
    // is kept, negative or not, and split_axis converts it on each call.
    f.dim = static_cast<int64_t>(v[0]);
    const Shape data = input_shape(op, 1);
    const size_t k = split_axis(op, f, data);
    // The part count is known to be at least 1, so the remainder is defined. Unequal parts are
    // refused because the output shape has room for one part shape.
    if (data[k] % *f.num_split != 0)
        fail("[ERROR] " + name + " Split num_split " + std::to_string(*f.num_split) + " does not divide dimension " +
             std::to_string(data[k]) + " of axis " + std::to_string(k));
    // Data [2, 6, 4] split in 3 along axis 1 gives parts of [2, 2, 4] and the shape [3, 2, 2, 4].
    Shape out = data;
    out[k] = floor_div(data[k], *f.num_split);
    out.insert(out.begin(), *f.num_split);
    op.shape_ = out;
    op.size_ = bytes_of(out);
    // With data [1, 6, 4] and axis 1, the parts already lie one after another, just as the split's
    // own buffer would hold them. With [2, 6, 4] each part is spread over two runs, so it has to
    // be copied together.
    if (count_at_least_one(data, 0, k) == 1) view_by_kind(op, input_of(op, 1));
    return true;
}

namespace {

// The split as the plan reads it: `parts` pieces of equal size along the axis.
lower::ops::SplitCut cut_of(const ir::Operator& op, const SplitFields& f, const Shape& data) {
    const size_t k = split_axis(op, f, data);
    const int64_t parts = split_parts(op, f);
    // One size per part, all equal: a dimension of 6 in 3 parts gives {2, 2, 2}.
    // split_write_op_cmd checks ports against the length of this list.
    return {data, k, Shape(static_cast<size_t>(parts), floor_div(data[k], parts))};
}

}  // namespace

void split_prepare_content(ir::Operator& op, const SplitFields& f) {
    if (!inputs_prepared(op)) return;
    const lower::ops::SplitCut cut = cut_of(op, f, input_shape(op, 1));
    std::vector<double> out;
    // The pieces are appended one after another; sub_split_prepare_content relies on that layout
    // when it finds its part at port times part size.
    for (const ir::Bulk& piece : lower::ops::split_values(op, ir::Bulk(input_of(op, 1).values()), cut)) {
        const std::vector<double> v = piece.doubles();
        out.insert(out.end(), v.begin(), v.end());
    }
    ir::write_values(op, std::move(out));
    op.is_content_prepared_ = op.is_resident_ = true;
}

void split_write_op_cmd(ir::Operator& op, const SplitFields& f) {
    if (lower::writes_nothing(op)) return;
    ir::Operator& data = input_of(op, 1);
    const lower::ops::SplitCut cut = cut_of(op, f, shape_of(data));
    std::vector<size_t> pieces;
    // The parts to copy are taken from the views that read this Split, so a port without a view
    // adds no piece.
    for (ir::Operator* view : op.output_operators()) {
        // A cross cast: the operator's class must also derive from SubSplitPort for its port to be
        // found. Any other reader of the Split is refused.
        const auto* sub = dynamic_cast<const SubSplitPort*>(view);
        if (!sub) fail("[BUG] " + op.name_ + " output " + view->name_ + " is no SubSplit view");
        if (sub->aux < 0 || static_cast<size_t>(sub->aux) >= cut.sizes.size())
            fail("[BUG] " + op.name_ + " output " + view->name_ + " reads port " + std::to_string(sub->aux) + " of " +
                 std::to_string(cut.sizes.size()));
        pieces.push_back(static_cast<size_t>(sub->aux));
    }
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& s) {
        lower::ops::split_copies(run, op, data, cut, pieces, s);
    }, lower::Frame::Append);
}

bool sub_split_gen_shape(ir::Operator& op, const SubSplitPort& p) {
    if (!every_input_shaped(op)) return false;
    require_input_count(op, "SubSplit", op.input_num_);
    ir::Operator& split = input_of(op, 0);
    const Shape& whole = shape_of(split);
    // The Split's shape leads with the part count, so ports run from 0 to whole[0] - 1. The empty
    // test also protects the step past the first entry below.
    if (whole.empty() || p.aux < 0 || p.aux >= whole[0])
        fail("[ERROR] " + op.name_ + " SubSplit reads port " + std::to_string(p.aux) + " of " + split.name_ +
             ", which has " + std::to_string(whole.empty() ? 0 : whole[0]) + " parts");
    const Shape part(whole.begin() + 1, whole.end());
    // The offset is in bytes: in a Split of shape [3, 2, 2, 4] a part has 16 elements, so port 2
    // starts 32 elements in, times ir::F16_BYTES.
    view_by_kind(op, split, checked_mul(checked_mul(p.aux, count_at_least_one(part)), ir::F16_BYTES));
    op.shape_ = part;
    op.size_ = bytes_of(part);
    return true;
}

void sub_split_prepare_content(ir::Operator& op, const SubSplitPort& p) {
    if (!inputs_prepared(op)) return;
    const std::vector<double> all = input_of(op, 0).values();
    // The part size comes from the shape sub_split_gen_shape set, so that step must have run. With
    // 16 elements per part, port 2 takes values 32 up to but not including 48.
    const int64_t num = count_at_least_one(own_shape(op));
    const int64_t from = p.aux * num;
    // Checked before the iterators are formed, since a range past the end of the vector would be
    // undefined behaviour.
    if (from + num > static_cast<int64_t>(all.size())) fail("[BUG] " + op.name_ + " reads past its Split's value");
    ir::write_values(op, std::vector<double>(all.begin() + from, all.begin() + from + num));
    op.is_content_prepared_ = op.is_resident_ = true;
}

}  // namespace npu::ops
