// Slicing's plan: the cut dimensions, the view decision, the scratch and the copy chain.
#include "slice.hpp"

#include <string>

#include "ir/compile_graph.hpp"
#include "ir/copy_plan.hpp"
#include "ir/value_folds.hpp"
#include "lowering/copy.hpp"
#include "lowering/stream_keys.hpp"
#include "operands.hpp"

namespace npu::lower::ops {

// Entries of zero or more pass through without being compared with their extent, and only a
// negative entry past the end of `shape` fails. On an extent of 5, -1 becomes 4 and -7 becomes -2.
Shape positive_index(const Shape& value, const Shape& shape) {
    Shape out = value;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] < 0) {
            if (i >= shape.size()) fail_index("list index out of range");
            out[i] += shape[i];
        }
    return out;
}

// `stride` may be shorter than `length`; its absent entries count as 1. Data [2, 8, 4] with length
// [2, 3, 4] and steps of 1 gives [1].
Shape cut_dimensions(const Shape& data, const Shape& length, const Shape& stride) {
    Shape axis;
    for (size_t i = 0; i < length.size(); ++i)
        if (data.at(i) != length[i] || (i < stride.size() && stride[i] != 1)) axis.push_back(static_cast<int64_t>(i));
    return axis;
}

std::optional<int64_t> contiguous_offset(const SliceCut& cut) {
    if (cut.axis.size() > 1) return std::nullopt;
    if (cut.axis.empty()) return 0;
    const size_t k = static_cast<size_t>(cut.axis[0]);
    // More than one element before the cut breaks the run: length [2, 3, 4] out of [2, 8, 4] is
    // two runs of 12 elements starting 32 apart. With length [1, 3, 4] and begin 2 the offset is 2
    // * 4 = 8 elements.
    if ((k < cut.stride.size() && cut.stride[k] != 1) || (k != 0 && count_at_least_one(cut.length, 0, k) != 1)) return std::nullopt;
    return checked_mul(checked_mul(cut.begin.at(k), count_at_least_one(cut.length, k + 1, cut.length.size())), ir::F16_BYTES);
}

bool view_if_contiguous(ir::Operator& op, ir::Operator& data, const SliceCut& cut) {
    const std::optional<int64_t> offset = contiguous_offset(cut);
    if (!offset) return false;
    ir::make_view(op, data, ir::RefMode::OptiValueRef, *offset);
    return true;
}

int64_t slice_scratch_bytes(const Shape& data, const SliceCut& cut) {
    int64_t bytes = 0;
    Shape out = data;
    for (size_t i = 0; i < cut.axis.size(); ++i) {
        const size_t x = static_cast<size_t>(cut.axis[i]);
        out.at(x) = cut.length.at(x);
        // The last cut writes to the operator's output and takes no scratch. Cutting [4, 6, 8] to
        // [2, 3, 5] counts [2, 6, 8] and [2, 3, 8], 96 + 48 elements.
        if (i + 1 < cut.axis.size()) bytes = checked_add(bytes, bytes_of(out));
    }
    return bytes;
}

void slice_copies(CommandRun& run, ir::Operator& op, ir::Operator& data, const Shape& data_shape, const SliceCut& cut,
                  const Settings& s) {
    int64_t in_tmp = 0, out_tmp = 0;
    Shape out = data_shape;
    for (size_t i = 0; i < cut.axis.size(); ++i) {
        const size_t x = static_cast<size_t>(cut.axis[i]);
        const Shape in = out;
        out.at(x) = cut.length.at(x);
        const int64_t width = x == 0 ? 1 : count_at_least_one(out, 0, x);
        const int64_t input_channel = count_at_least_one(in, x, in.size());
        const int64_t output_channel = count_at_least_one(out, x, out.size());
        // Skips the dropped leading entries of a row. Cutting dimension 1 of [2, 8, 4] to 3
        // entries from index 2 copies 2 rows of 12 elements, 32 apart in the source, starting at
        // element 8.
        const int64_t first = checked_mul(checked_mul(cut.begin.at(x), count_at_least_one(out, x + 1, out.size())), ir::F16_BYTES);
        int64_t src, dst;
        if (i == 0) {
            src = operand_address(op, data, first);
        } else {
            src = scratch_address(op, checked_add(in_tmp, first));
            // `in` has the shape the previous cut wrote, so this cursor trails `out_tmp` by one
            // result; the two must grow by the same sizes or a cut would read the wrong place.
            in_tmp = checked_add(in_tmp, bytes_of(in));
        }
        if (i + 1 == cut.axis.size()) {
            dst = output_address(op);
        } else {
            dst = scratch_address(op, out_tmp);
            out_tmp = checked_add(out_tmp, bytes_of(out));
        }
        copy_rows(run, ir::copy_plan::Rows{width, output_channel, input_channel, output_channel}, src, dst, s);
    }
}

ir::Bulk slice_values(const ir::Operator& op, const ir::Bulk& src, const Shape& data, const SliceCut& cut) {
    const Shape in_strides = strides_of(data);
    Shape strides;
    int64_t start = 0, low = 0, high = 0;
    bool empty = false;
    for (size_t d = 0; d < cut.length.size(); ++d) {
        strides.push_back(checked_mul(in_strides.at(d), cut.stride.at(d)));
        start = checked_add(start, checked_mul(cut.begin.at(d), in_strides[d]));
        // Negative strides extend the range below `start` and positive ones above it: length 3 at
        // stride -4 adds -8 to `low`. A zero length yields a meaningless reach, which is why
        // `empty` bypasses the bounds check.
        const int64_t reach = checked_mul(strides.back(), cut.length[d] - 1);
        (reach < 0 ? low : high) += reach;
        empty = empty || cut.length[d] == 0;
    }
    if (!empty && (start + low < 0 || start + high >= src.count())) fail("[BUG] " + op.name_ + " reads outside its data input");
    const int64_t n = element_product(cut.length, 0, cut.length.size());
    if (empty) return ir::strided(src, {0}, {1}, 0);
    return ir::strided(src, cut.length, strides, start).reshaped({n});
}

}  // namespace npu::lower::ops
