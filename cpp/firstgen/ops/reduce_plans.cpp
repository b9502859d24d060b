/*
 * Plans a reduction as a chain of matrix passes. node_axes resolves the axes, which serve both
 * reduced_shape for the output shape and plan for the commands. The planner merges neighbouring
 * dimensions once, then calls get_calc_shape repeatedly, feeding it the shape and axes the
 * previous pass left until none remain. Steps are linked by their operands, each reading what the
 * one before it wrote, so their order must be kept.
 */
#include "reduce_plans.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "slice_plans.hpp"

namespace npu::firstgen::reduce {
namespace {

// The element count of s[first .. last], 1 for an empty run.
int64_t count(const Dims& s, int64_t first, int64_t last) {
    int64_t n = 1;
    // A run that ends before it starts multiplies nothing and gives 1, which callers use for
    // count(s, 0, -1) when no entry lies before the axis.
    for (int64_t i = std::max<int64_t>(first, 0); i <= last; ++i) n = checked_mul(n, s[static_cast<size_t>(i)]);
    return n;
}

int64_t at(const Dims& s, int64_t i) { return s[static_cast<size_t>(i)]; }

CalcShape done(const Dims& shape, std::initializer_list<int64_t> reduced, Dims left, int64_t in_width,
               int64_t in_height, int64_t out_width, int64_t out_height) {
    CalcShape c;
    c.new_shape = shape;
    // Reduced entries become 1 instead of being removed, so the positions still listed in
    // new_indices stay valid for the next pass.
    for (int64_t i : reduced) c.new_shape[static_cast<size_t>(i)] = 1;
    c.new_indices = std::move(left);
    c.in_width = in_width;
    c.in_height = in_height;
    c.out_width = out_width;
    c.out_height = out_height;
    c.is_last_out = c.new_indices.empty();
    return c;
}

Dims without_last(const Dims& v, size_t n) { return Dims(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n)); }

}  // namespace

Dims node_axes(int64_t rank, const std::vector<int64_t>& axes, const std::string& node) {
    if (axes.empty()) refuse(node, "Reduce has an empty axis list: it names no dimension to reduce");
    Dims out;
    for (size_t i = 0; i < axes.size(); ++i) {
        const int64_t a = axes[i];
        // With rank 3, -1 becomes 2; the range test looks at the resolved value, so -4 is refused
        // just like 3.
        const int64_t axis = a < 0 ? a + rank : a;
        if (axis < 0 || axis >= rank)
            refuse(node, "Reduce axis " + std::to_string(a) + " is out of range for data of rank " + std::to_string(rank));
        // Comparing resolved axes catches one dimension named in two ways, such as 2 and -1 at
        // rank 3.
        if (std::find(out.begin(), out.end(), axis) != out.end()) {
            // the axes up to the repeat (at most one more than the rank), of however many
            std::string shown = dims_text(Dims(axes.begin(), axes.begin() + static_cast<std::ptrdiff_t>(i) + 1));
            // The mark goes in before the text's last character and the total behind it: for {0,
            // 0, 1, 2} the message shows the first two axes and ends in " of 4".
            if (i + 1 < axes.size()) shown.insert(shown.size() - 1, ", ...") += " of " + std::to_string(axes.size());
            refuse(node, "Reduce axis " + std::to_string(a) + " names dimension " + std::to_string(axis) +
                             " again (axes " + shown + ")");
        }
        out.push_back(axis);
    }
    return out;
}

Dims reduced_shape(const Dims& data_shape, const Dims& axes, bool keep_dims) {
    Dims out;
    for (size_t i = 0; i < data_shape.size(); ++i) {
        // Axes must already be non-negative here. Shape [2, 3, 4] with axis 1 gives [2, 1, 4] or
        // [2, 4]; reducing all dimensions without keep_dims gives an empty shape.
        const bool reduced = std::find(axes.begin(), axes.end(), static_cast<int64_t>(i)) != axes.end();
        if (!reduced)
            out.push_back(data_shape[i]);
        else if (keep_dims)
            out.push_back(1);
    }
    return out;
}

Simplified simplify_shape(const Dims& raw_shape, const Dims& raw_indices) {
    Simplified s;
    // Holds the last reduced position seen. Starting at -1 lets a kept dimension 0 open an entry,
    // while the explicit -1 test below stops a reduced dimension 0 from merging into a list that
    // is still empty.
    int64_t last_indice = -1;
    for (size_t i = 0; i < raw_shape.size(); ++i) {
        const int64_t index = static_cast<int64_t>(i), d = raw_shape[i];
        const bool reduced = std::find(raw_indices.begin(), raw_indices.end(), index) != raw_indices.end();
        if (reduced) {
            // Reduced and kept entries alternate after merging, which get_calc_shape relies on.
            // Shape [2, 3, 4, 5] with axes {1, 2} becomes [2, 12, 5] with index {1}.
            if (last_indice == -1 || last_indice + 1 != index) {
                s.data_shape.push_back(d);
                s.indices.push_back(static_cast<int64_t>(s.data_shape.size()) - 1);
            } else {
                s.data_shape.back() = checked_mul(s.data_shape.back(), d);
            }
            last_indice = index;
        } else if (last_indice + 1 == index) {
            s.data_shape.push_back(d);
        } else {
            s.data_shape.back() = checked_mul(s.data_shape.back(), d);
        }
    }
    return s;
}

CalcShape get_calc_shape(const Dims& s, const Dims& indices) {
    if (indices.empty()) fail_index("[BUG] a reduce pass planned with no axis left to reduce");
    const int64_t L = static_cast<int64_t>(s.size()), k = indices.back();
    if (indices.size() >= 2 && k == L - 1) {
        // the last axis across the columns and the one two before it down the rows
        const int64_t j = indices[indices.size() - 2];
        const int64_t out_width = at(s, L - 2);
        const int64_t in_width = checked_mul(out_width, at(s, L - 1));
        // Two axes go in one pass: [2, 3, 4] with {0, 2} is read as 2 x 12 and reduced to 1 x 3,
        // in blocks of 2 rows by 4 columns.
        if (at(s, L - 1) <= LIMITED_DOWN_SAMPLE_UNIT_SIZE)
            return done(s, {k, j}, without_last(indices, 2), in_width, count(s, 0, j), out_width, count(s, 0, j - 1));
    } else if (k == L - 1) {
        // the last axis alone, across the columns
        const int64_t rows = count(s, 0, L - 2);
        // Nothing is left over, because a second index would have taken the branch above.
        if (at(s, L - 1) <= LIMITED_DOWN_SAMPLE_UNIT_SIZE) return done(s, {k}, {}, at(s, L - 1), rows, 1, rows);
    }
    // the highest axis down the rows, one column wide blocks
    const int64_t width = count(s, k + 1, L - 1);
    // Input and output widths are equal, so the column limit cannot be exceeded. A last axis over
    // the limit lands here too: [2, 3, 200] with {0, 2} first goes from 1200 x 1 to 6 x 1, then
    // [2, 3, 1] with {0} goes from 2 x 3 to 1 x 3.
    return done(s, {k}, without_last(indices, 1), width, count(s, 0, k), width, count(s, 0, k - 1));
}

Plan plan(const Dims& data_shape, const Dims& axes, bool div_first, int64_t float_size, const std::string& node) {
    // Extents of at least 1 also keep out_num, the divisor's denominator, above zero.
    for (int64_t d : data_shape)
        if (d < 1) refuse(node, "Reduce data of shape " + dims_text(data_shape) + " has no elements to reduce");
    Plan p;
    Simplified s = simplify_shape(data_shape, axes);
    Dims shape = std::move(s.data_shape), indices = std::move(s.indices);
    Operand in{Area::Input, 0};
    // The loop ends because a pass removes one or two of the remaining indices.
    for (bool last = false; !last;) {
        const CalcShape c = get_calc_shape(shape, indices);
        const int64_t in_num = checked_mul(c.in_width, c.in_height);
        const int64_t out_num = checked_mul(c.out_width, c.out_height);
        if (div_first) {
            Step d;
            d.divide = true;
            d.in = in;
            d.out = Operand{Area::Common, p.common_size};
            d.length = in_num;
            // This is the number of elements in one block. For [2, 3, 4] over {0, 2} with 4-byte
            // floats, 24 elements are divided by 24 / 3 = 8 into 96 bytes of scratch, and the sums
            // then fill 12 bytes of output.
            d.divisor = static_cast<double>(floor_div(in_num, out_num));
            p.steps.push_back(d);
            in = d.out;
            p.common_size = checked_add(p.common_size, checked_mul(in_num, float_size));
        }
        Step r;
        r.in = in;
        r.in_rows = c.in_height;
        r.in_cols = c.in_width;
        r.out_rows = c.out_height;
        r.out_cols = c.out_width;
        if (c.is_last_out) {
            r.out = Operand{Area::Output, 0};
            p.cpu_size = checked_mul(out_num, float_size);
        } else {
            // The piece starts at the current end of the scratch, so the offset must be taken
            // before the size grows.
            r.out = Operand{Area::Common, p.common_size};
            p.common_size = checked_add(p.common_size, checked_mul(out_num, float_size));
        }
        p.steps.push_back(r);
        in = r.out;
        shape = c.new_shape;
        indices = c.new_indices;
        last = c.is_last_out;
    }
    return p;
}

}  // namespace npu::firstgen::reduce
