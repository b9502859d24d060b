/*
 * Carries out slices and single-index selects by describing each as a SliceCut, which the lowering
 * turns into a view, values or copies. The shape step of each operator runs first: it rewrites the
 * bounds, or the dimension and index, in place into the input's held order, and the later hooks
 * build their cut from those rewritten fields. The cut is rebuilt in each hook rather than stored.
 */
#include "torch/torch_layers/slice_hooks.hpp"

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/ops/operands.hpp"
#include "lowering/ops/slice.hpp"
#include "torch/torch_layers/op_support.hpp"
#include "ir/value_writes.hpp"

namespace npu::torch_ops::slicing {

namespace {

using lower::ops::SliceCut;

size_t dimension(int64_t dim, size_t rank) { return static_cast<size_t>(torch_dimension(dim, rank)); }

// The slice of a FusedSlice as the plan reads it: the kept count of every dimension.
SliceCut fused_cut(ir::Operator& op, const SliceBounds& b, const Shape& axis) {
    // Begins are taken as they stand, so a negative start stays negative here; only the lengths
    // allow for it.
    const Shape data = dims_of(input_at(op, 0));
    SliceCut cut{b.start, Shape(data.size(), 1), {}, axis};
    for (size_t d = 0; d < data.size(); ++d)
        cut.length.push_back(get_slice_length(data[d], b.start, b.end, static_cast<int64_t>(d)));
    return cut;
}

// The select as a slice of one index on its dimension, that dimension always the cut one.
SliceCut select_cut(ir::Operator& op, const SelectFields& f) {
    // For an input [2, 3, 4] with dim 1 and index 2 this gives begin [0, 2, 0], length [2, 1, 4]
    // and cut dimension 1. The index must already be non-negative.
    const Shape data = dims_of(input_at(op, 0));
    const size_t p = dimension(f.dim, data.size());
    SliceCut cut{Shape(data.size(), 0), Shape(data.size(), 1), data, {static_cast<int64_t>(p)}};
    cut.begin[p] = f.index;
    cut.length[p] = 1;
    return cut;
}

}  // namespace

int64_t get_slice_length(int64_t dim_length, const Shape& begin, const Shape& end, int64_t x) {
    const size_t i = static_cast<size_t>(x);
    if (x < 0 || i >= begin.size() || i >= end.size()) fail_index("list index out of range");
    int64_t length = end[i] - begin[i];
    // With a dimension of 8, begin 2 and end -1 give -3, then 5, the same as end 7 would.
    if (length < 0) length += dim_length;
    return length;
}

Shape transform_to_positive_index(const Shape& value, const Shape& shape) {
    return lower::ops::positive_index(value, shape);
}

void fused_slice_gen_shape(ir::Operator& op, SliceBounds& b, const std::optional<Shape>& permute_dims) {
    const Shape data = dims_of(input_at(op, 0));
    // Only too few bounds are refused, before the loops below index them by input dimension.
    if (b.start.size() < data.size() || b.end.size() < data.size())
        fail_index("list index out of range: " + op.name_ + " has bounds for " + std::to_string(b.start.size()) +
                   " of " + std::to_string(data.size()) + " dimensions");
    if (permute_dims) {
        // Fresh vectors are needed because entries are read from the old order while the new one
        // is filled. With permute_dims [0, 2, 3, 1], a start of [0, 4, 0, 0] becomes [0, 0, 0, 4].
        Shape start(data.size()), end(data.size());
        for (size_t i = 0; i < permute_dims->size() && i < data.size(); ++i) {
            const size_t from = dimension((*permute_dims)[i], b.start.size());
            start[i] = b.start[from];
            end[i] = b.end[from];
        }
        b.start = start;
        b.end = end;
    }
    // This must follow the reordering, since each negative bound is added to the extent of the
    // held dimension at its position.
    b.start = transform_to_positive_index(b.start, data);
    b.end = transform_to_positive_index(b.end, data);
    Shape out;
    for (size_t d = 0; d < data.size(); ++d) {
        out.push_back(b.end[d] - b.start[d]);
        // A dimension counts as cut only when its extent changes: 2 to 7 of 8 keeps 5 and is
        // listed, 0 to 8 is not.
        if (out.back() != data[d]) b.axis.push_back(static_cast<int64_t>(d));
    }
    op.set_own_shape(out);
    op.size_ = lower::ops::bytes_of(out);
}

// The cut dimensions are those whose extent differs from the input's (the shapes decide,
// not `_axis`).
void fused_slice_set_ref_info(ir::Operator& op, const SliceBounds& b) {
    ir::Operator& data = input_at(op, 0);
    const Shape in = dims_of(data), out = own_dims_of(op);
    SliceCut cut = fused_cut(op, b, lower::ops::cut_dimensions(in, out, {}));
    // The operator's own shape replaces the lengths worked out from the bounds, in line with the
    // cut dimensions, which also come from the shapes.
    cut.length = out;
    for (size_t d = 0; d < cut.begin.size() && d < in.size(); ++d)
        if (cut.begin[d] < 0) cut.begin[d] += in[d];
    lower::ops::view_if_contiguous(op, data, cut);
}

void fused_slice_acquire_tmp_size(ir::Operator& op, const SliceBounds& b) {
    // Should the calculation below throw, the size left on the operator is 0 and not an earlier
    // one.
    op.tmp_size = 0;
    op.tmp_size = lower::ops::slice_scratch_bytes(dims_of(input_at(op, 0)), fused_cut(op, b, b.axis));
}

void fused_slice_write_op_cmd(ir::Operator& op, const SliceBounds& b) {
    ir::Operator& data = input_at(op, 0);
    const SliceCut cut = fused_cut(op, b, b.axis);
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& s) {
        lower::ops::slice_copies(run, op, data, dims_of(data), cut, s);
    });
}

void select_gen_shape(ir::Operator& op, SelectFields& f, const LayoutAxes& ns_layout) {
    const Shape in = dims_of(input_at(op, 0));
    // f.dim is overwritten with the held position, which the later hooks rely on. With layout [0,
    // 3, 1, 2], dim -1 resolves to 3 and becomes held position 2.
    if (ns_layout) f.dim = (*ns_layout).at(dimension(f.dim, ns_layout->size()));
    const size_t p = dimension(f.dim, in.size());
    // The extent is added once: for 5 elements, -1 becomes 4, while -6 becomes -1 and is refused
    // below.
    if (f.index < 0) f.index += in[p];
    if (f.index < 0 || f.index >= in[p])
        fail_index("select(): index " + std::to_string(f.index) + " out of range for tensor of size " + list_text(in) +
                   " at dimension " + std::to_string(p));
    Shape out = in;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(p));
    op.set_own_shape(out);
    op.size_ = lower::ops::bytes_of(out);
    f.keep_dim_shape = in;
    f.keep_dim_shape[p] = 1;
}

LayoutAxes select_transpose_dim(size_t rank, int64_t dim) {
    // Rows are indexed by the dropped held dimension. Dropping the first of [n, h, w, c] leaves
    // [h, w, c], and [2, 0, 1] finds c, h and w in it.
    static const std::vector<lower::Axes> four{{2, 0, 1}, {0, 2, 1}, {0, 2, 1}, {0, 1, 2}};
    static const std::vector<lower::Axes> three{{1, 0}, {0, 1}, {0, 1}};
    const std::vector<lower::Axes>* table = rank == 4 ? &four : rank == 3 ? &three : nullptr;
    if (!table) return std::nullopt;
    return table->at(dimension(dim, rank));
}

void select_prepare_content(ir::Operator& op, const SelectFields& f) {
    // Without known inputs there are no values to compute, and the operator is left unmarked.
    if (!inputs_known(op)) return;
    mark_prepared(op);
    ir::Operator& data = input_at(op, 0);
    const SliceCut cut = select_cut(op, f);
    ir::write_value(op, lower::ops::slice_values(op, lower::ops::value_of(data), dims_of(data), cut));
}

void select_set_ref_info(ir::Operator& op, const SelectFields& f) {
    lower::ops::view_if_contiguous(op, input_at(op, 0), select_cut(op, f));
}

void select_write_op_cmd(ir::Operator& op, const SelectFields& f) {
    ir::Operator& data = input_at(op, 0);
    const SliceCut cut = select_cut(op, f);
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& s) {
        lower::ops::slice_copies(run, op, data, dims_of(data), cut, s);
    });
}

}  // namespace npu::torch_ops::slicing
