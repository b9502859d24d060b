// Slicing: Slice and StridedSlice, as values, views or chains of copies.
#include "slice.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/quoted_text.hpp"
#include "ir/compile_graph.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/ops/slice.hpp"
#include "factory.hpp"
#include "tensor_support.hpp"
#include "ir/value_writes.hpp"

namespace npu::ops {

namespace {

const Shape& data_shape(const ir::Operator& op) { return input_shape(op, 0); }

// The slice as the plan reads it: the kept count of every data dimension (a slice of one
// element or none has step 1 from the shape step on).
lower::ops::SliceCut cut_of(const ir::Operator& op, const SliceFields& f, const Shape& data) {
    // The lengths come from strided_len over the bounds in f, so the cut can be built once the
    // shape step has filled all three lists, one entry per data dimension.
    lower::ops::SliceCut cut{f.begin, f.stride, {}, f.axis};
    for (size_t d = 0; d < data.size(); ++d)
        cut.length.push_back(strided_len(op, data, f.begin, f.end, f.stride, static_cast<int64_t>(d)));
    return cut;
}

// A slice whose cut is one contiguous range of its data is a view of the data at the range's
// offset, in the form its kind's row gives.
void view_of_contiguous_cut(ir::Operator& op, ir::Operator& data, const lower::ops::SliceCut& cut) {
    // No offset means the kept elements are not one run; op is then left untouched, and the copies
    // of slice_write_op_cmd move the data instead.
    if (const std::optional<int64_t> offset = lower::ops::contiguous_offset(cut)) view_by_kind(op, data, *offset);
}

// The compile-time value: the elements at begin + i * stride in every dimension.
void evaluate(ir::Operator& op, const SliceFields& f) {
    ir::Operator& data = input_of(op, 0);
    const Shape& in = shape_of(data);
    ir::write_values(op, lower::ops::slice_values(op, ir::Bulk(data.values()), in, cut_of(op, f, in)).doubles());
    op.is_content_prepared_ = op.is_resident_ = true;
}

// Resolves the masks into one first index, end bound and step per data dimension, as
// TensorFlow does: positions after the given lists are an implicit ellipsis (whole
// dimensions), bounds are clamped to the dimension, and a negative step runs from the last
// element down to before the first. `gather` lists the output dimensions: an index of the
// sliced shape, -1 for a new axis, -2 for a shrunk one.
void resolve(const ir::Operator& op, SliceFields& f, const StridedSliceMasks& m, const Shape& data, const Shape& b,
             const Shape& e, const Shape& s, Shape& gather) {
    const std::string& name = op.name_;
    const int64_t data_dim = static_cast<int64_t>(data.size());
    // A local copy, because an implicit ellipsis may be added to it below. The masks are
    // dereferenced unchecked: strided_slice_gen_shape refuses unreadable ones before it calls
    // this.
    int64_t ellipsis = *m.ellipsis_mask, positions = static_cast<int64_t>(s.size());
    const int64_t newaxis = *m.new_axis_mask, shrink = *m.shrink_axis_mask;
    bool seen = false;
    int64_t new_after = 0;
    // Counts the new axes behind the ellipsis. They use up a position but no data dimension, so
    // the ellipsis must not hold back a dimension for them.
    for (int64_t k = 0; k < positions; ++k) {
        if (seen && (newaxis >> k & 1)) ++new_after;
        if (ellipsis >> k & 1) seen = true;
    }
    // With data [4, 5, 6] and one position given, bit 1 is set and positions becomes 2; the
    // ellipsis then covers dimensions 1 and 2.
    if (!seen) {
        ellipsis |= int64_t{1} << positions;
        ++positions;
    }
    f.begin.assign(data.size(), 0);
    f.end.assign(data.size(), 0);
    f.stride.assign(data.size(), 1);
    int64_t d = 0;
    for (int64_t index = 0; index < positions; ++index) {
        if (ellipsis >> index & 1) {
            // The first dimension the ellipsis leaves to the positions behind it. With rank 4,
            // three positions and the ellipsis at index 1, to is 4 - 2 + 1 = 3: dimensions 1 and 2
            // stay whole and the last position gets dimension 3.
            const int64_t to = std::min(data_dim - (positions - index) + 1 + new_after, data_dim);
            for (; d < to; ++d) {
                f.end[static_cast<size_t>(d)] = data[static_cast<size_t>(d)];
                gather.push_back(d);
            }
            continue;
        }
        // Tested before the shrink bit, so a position with both bits set becomes a new axis. d
        // does not advance, since no data dimension is consumed.
        if (newaxis >> index & 1) {
            gather.push_back(-1);
            continue;
        }
        if (d == data_dim) break;
        const size_t i = static_cast<size_t>(index), di = static_cast<size_t>(d);
        const int64_t dim = data[di];
        if (shrink >> index & 1) {
            // TensorFlow's kernel reads a shrunk position forwards only
            if (s[i] <= 0)
                fail("[ERROR] " + name + " StridedSlice shrinks dimension " + std::to_string(d) + " with the stride " +
                     std::to_string(s[i]) + "; only a positive stride is allowed on non-range indexing");
            // A negative index counts from the end, so -1 in a dimension of 5 gives 4. Unlike the
            // bounds of a range below, an index outside the dimension is refused, not clamped.
            const int64_t first = b[i] < 0 ? b[i] + dim : b[i];
            if (first < 0 || first >= dim)
                fail("[ERROR] " + name + " StridedSlice index " + std::to_string(b[i]) + " is out of range for dimension " +
                     std::to_string(d) + " of size " + std::to_string(dim));
            // The dimension keeps a length of 1 in the cut, so the plan still sees one entry per
            // data dimension; the -2 drops it from the final shape alone.
            f.begin[di] = first;
            f.end[di] = first + 1;
            f.stride[di] = 1;
            gather.push_back(-2);
        } else {
            const int64_t step = s[i];
            if (step == 0) fail("[ERROR] " + name + " StridedSlice stride of dimension " + std::to_string(d) + " is 0");
            // Going backwards, -1 is the position before the first element, not an index from the
            // end. A dimension of 5 with both bounds masked and step -1 runs from 4 to -1 and
            // yields 5 elements, so these bounds must not be made positive a second time.
            const int64_t lo = step > 0 ? 0 : -1, hi = step > 0 ? dim : dim - 1;
            // The dimension is added once, then the result is clamped. In a dimension of 5, -7
            // becomes -2, then 0 for a positive step or -1 for a negative one.
            auto bound = [&](int64_t v) { return std::clamp(v < 0 ? v + dim : v, lo, hi); };
            f.begin[di] = (m.begin_mask.value() >> index & 1) ? (step > 0 ? lo : hi) : bound(b[i]);
            f.end[di] = (m.end_mask.value() >> index & 1) ? (step > 0 ? hi : lo) : bound(e[i]);
            f.stride[di] = step;
            gather.push_back(d);
        }
        ++d;
    }
    // Dimensions no position reached stay whole.
    for (; d < data_dim; ++d) {
        f.end[static_cast<size_t>(d)] = data[static_cast<size_t>(d)];
        gather.push_back(d);
    }
}

}  // namespace

int64_t strided_len(const ir::Operator& op, const Shape& in_shape, const Shape& b, const Shape& e, const Shape& s,
                    int64_t x) {
    const size_t i = static_cast<size_t>(x);
    // Both the data shape and the three lists must reach x, since the code below indexes them with
    // i unchecked.
    if (x < 0 || i >= b.size() || i >= e.size() || i >= s.size() || i >= in_shape.size())
        fail_index("[ERROR] " + op.name_ + " has no slice bounds for dimension " + std::to_string(x));
    if (s[i] == 0) fail("[ERROR] " + op.name_ + " " + op.type_ + " stride of dimension " + std::to_string(x) + " is 0");
    // The distance is measured in the step's direction and divided rounding up. From 1 to 8 by 3
    // gives (7 + 2) / 3 = 3 elements (1, 4, 7); from 4 to -1 by -2 gives (5 + 1) / 2 = 3 (4, 2,
    // 0).
    const int64_t diff = s[i] < 0 ? b[i] - e[i] : e[i] - b[i];
    const int64_t step = s[i] < 0 ? -s[i] : s[i];
    if (diff <= 0) return 0;
    return (diff + step - 1) / step;
}

Shape positive_index(const Shape& value, const Shape& shape) { return lower::ops::positive_index(value, shape); }

void check_strided_slice_masks(const ir::Operator& op, const StridedSliceMasks& m) {
    // An unreadable mask counts as 0 in this check; the shape step is what refuses it.
    if (m.ellipsis_mask.value_or(0) != 0 && m.new_axis_mask.value_or(0) != 0)
        fail("[ERROR] " + op.name_ + " StridedSlic ellipsis_mask and new_axis_mask can not be set at the same time");
}

bool strided_slice_gen_shape(ir::Operator& op, SliceFields& f, StridedSliceMasks& m) {
    if (!every_input_shaped(op)) return false;
    op.cmd_op = "Copy";
    const std::string& name = op.name_;
    require_input_count(op, "StridedSlice", op.input_num_);
    // The output shape depends on the numbers in begin, end and strides, so they must be known
    // before resolve can run.
    if (!input_of(op, 1).is_content_prepared() || !input_of(op, 2).is_content_prepared() ||
        !input_of(op, 3).is_content_prepared())
        fail("[ERROR] " + name + " StridedSlice input op1 - op3 must be prepared!: its begin " +
             single_quoted(input_of(op, 1).name_) + ", end " + single_quoted(input_of(op, 2).name_) + " or strides " +
             single_quoted(input_of(op, 3).name_) + RUN_TIME);
    if (!m.begin_mask || !m.end_mask || !m.ellipsis_mask || !m.new_axis_mask || !m.shrink_axis_mask)
        fail("[ERROR] " + name + " StridedSlice masks could not be read from the node");
    const Shape data = data_shape(op);
    const Shape b = input_ints(op, 1), e = input_ints(op, 2), s = input_ints(op, 3);
    // resolve indexes all three lists with the same position and takes the count from the strides,
    // so equal lengths keep its reads in range.
    if (b.size() != e.size() || b.size() != s.size())
        fail("[ERROR] " + name + " StridedSlice begin, end and strides of " + std::to_string(b.size()) + ", " +
             std::to_string(e.size()) + " and " + std::to_string(s.size()) + " entries differ in length");
    Shape gather;
    resolve(op, f, m, data, b, e, s, gather);
    Shape out;
    for (size_t d = 0; d < data.size(); ++d) {
        int64_t len = strided_len(op, data, f.begin, f.end, f.stride, static_cast<int64_t>(d));
        // One element or none: the step does not matter.
        if (len <= 1) {
            // slice_write_op_cmd refuses steps other than 1, so this lets a one-element cut still
            // be copied. Begin 4, end 1, step -5 yields one element and becomes begin 4, end 5,
            // step 1, for which strided_len again gives 1.
            f.stride[d] = 1;
            f.end[d] = f.begin[d] + len;
        }
        out.push_back(len);
    }
    Shape final_shape;
    // Builds the visible shape from the per-dimension lengths: out [1, 5, 6] with gather [-2, 1,
    // -1, 2] gives [5, 1, 6]. Dropped and added dimensions are both 1, so the element count does
    // not change.
    for (int64_t g : gather) {
        if (g == -1) final_shape.push_back(1);
        else if (g >= 0) final_shape.push_back(out[static_cast<size_t>(g)]);
    }
    m.no_shrink_new_shape = out;
    op.shape_ = final_shape;
    op.size_ = bytes_of(final_shape);
    f.axis = lower::ops::cut_dimensions(data, out, f.stride);
    // Known data needs no view, because strided_slice_prepare_content computes the value. The cut
    // is taken after the steps were settled above, so it has the same lengths as out.
    if (!input_of(op, 0).is_content_prepared()) view_of_contiguous_cut(op, input_of(op, 0), cut_of(op, f, data));
    return true;
}

bool slice_gen_shape(ir::Operator& op, SliceFields& f) {
    if (!every_input_shaped(op)) return false;
    op.cmd_op = "Copy";
    const std::string& name = op.name_;
    require_input_count(op, "Slice", op.input_num_);
    if (!input_of(op, 1).is_content_prepared() || !input_of(op, 2).is_content_prepared())
        fail("[ERROR] " + name + " Slice input op1 - op2 must be prepared!: its begin " +
             single_quoted(input_of(op, 1).name_) + " or size " + single_quoted(input_of(op, 2).name_) + RUN_TIME);
    const Shape extent = data_shape(op);
    const Shape raw_begin = input_ints(op, 1), size = input_ints(op, 2);
    bool fits = raw_begin.size() == extent.size() && size.size() == extent.size();
    Shape b, e, out;
    // Ranks are compared first, so the loop can index both lists by data dimension. A mismatch
    // falls through to the same refusal as a bad range.
    if (fits) {
        b = positive_index(raw_begin, extent);
        for (size_t i = 0; i < extent.size(); ++i) {
            // A size of -1 takes everything from begin on: in an extent of 10, begin -3 becomes 7
            // and the length 3. A begin still negative after the conversion, or a range past the
            // extent, is refused, not clamped as in StridedSlice.
            const int64_t len = size[i] == -1 ? extent[i] - b[i] : size[i];
            fits = fits && b[i] >= 0 && len >= 0 && b[i] + len <= extent[i];
            e.push_back(b[i] + len);
            out.push_back(len);
        }
    }
    if (!fits)
        fail("[ERROR] " + name + " Slice begin " + ints_text(raw_begin) + " and size " + ints_text(size) +
             " do not fit the data shape " + ints_text(extent));
    f.begin = b;
    f.end = e;
    f.stride.assign(extent.size(), 1);
    op.shape_ = out;
    op.size_ = bytes_of(out);
    f.axis = lower::ops::cut_dimensions(extent, out, f.stride);
    if (!input_of(op, 0).is_content_prepared()) view_of_contiguous_cut(op, input_of(op, 0), cut_of(op, f, extent));
    return true;
}

void strided_slice_prepare_content(ir::Operator& op, const SliceFields& f, const StridedSliceMasks& /*m*/) {
    if (inputs_prepared(op)) evaluate(op, f);
}

void slice_prepare_content(ir::Operator& op, const SliceFields& f) {
    if (inputs_prepared(op)) evaluate(op, f);
}

// Scratch for the blocks between the cuts: every cut's result but the last.
void slice_acquire_tmp_size(ir::Operator& op, const SliceFields& f) {
    // Cleared before the early return, so a slice that writes nothing does not keep an earlier
    // size.
    op.tmp_size = 0;
    if (lower::writes_nothing(op)) return;
    const Shape& data = data_shape(op);
    op.tmp_size = lower::ops::slice_scratch_bytes(data, cut_of(op, f, data));
}

void slice_write_op_cmd(ir::Operator& op, const SliceFields& f) {
    if (lower::writes_nothing(op)) return;
    // Checked after the early return, so a stepped slice that needs no commands passes. One that
    // must be copied fails if a dimension yielding two or more elements has another step.
    for (int64_t s : f.stride)
        if (s != 1) fail("[ERROR] " + op.name_ + " only supports stride 1 but " + ints_text(f.stride));
    const Shape& data = data_shape(op);
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& s) {
        // The cut is rebuilt from the same fields slice_acquire_tmp_size used; changing f between
        // the two steps would make the copies disagree with the scratch size.
        lower::ops::slice_copies(run, op, input_of(op, 0), data, cut_of(op, f, data), s);
    }, lower::Frame::Append);
}

}  // namespace npu::ops
