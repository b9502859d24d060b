/*
 * Turns a tensor shape into rows along its last axis and derives from them the softmax values, the
 * byte offsets of the row commands and the scratch layout of the fused step. The shape goes
 * through rows_of first, and the rows it gives feed the other steps. The row steps share one
 * command builder and differ in output stride, output length and the append flag of the first
 * command. Offsets and sizes go through the checked arithmetic.
 */
#include "softmax_plans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "slice_plans.hpp"

namespace npu::firstgen::softmax {
namespace {

// Strides are in bytes, lengths in elements. With 2 rows of 3, in 100, in_stride 12, out 500 and
// out_stride 4, the commands read at 100 and 112 and write at 500 and 504. Each keeps the default
// append of true, so callers change only the first.
std::vector<RowCommand> row_commands(const Rows& rows, int64_t in, int64_t in_stride, int64_t out,
                                     int64_t out_stride, int64_t out_length) {
    std::vector<RowCommand> out_commands;
    out_commands.reserve(static_cast<size_t>(rows.count));
    for (int64_t i = 0; i < rows.count; ++i) {
        RowCommand c;
        c.in_offset = checked_add(in, checked_mul(i, in_stride));
        c.in_length = rows.length;
        c.out_offset = checked_add(out, checked_mul(i, out_stride));
        c.out_length = out_length;
        out_commands.push_back(c);
    }
    return out_commands;
}

}  // namespace

Rows rows_of(const Dims& shape, const std::string& node) {
    if (shape.empty()) refuse(node, "Softmax input is a scalar: a softmax needs an axis to normalise along");
    for (int64_t d : shape)
        if (d < 1) refuse(node, "Softmax input of shape " + dims_text(shape) + " has no elements: there is no row to normalise");
    Rows r;
    r.length = shape.back();
    r.count = 1;
    // Shape [2, 3, 4] gives 6 rows of 4; a shape of rank 1 skips the loop and stays one row.
    for (size_t i = 0; i + 1 < shape.size(); ++i) r.count = checked_mul(r.count, shape[i]);
    return r;
}

std::vector<double> softmax_values(const std::vector<double>& x, const Rows& rows, bool log) {
    if (static_cast<int64_t>(x.size()) != checked_mul(rows.count, rows.length))
        fail_value("[BUG] a softmax value of " + std::to_string(x.size()) + " elements does not fill its rows");
    std::vector<double> out(x.size());
    for (int64_t r = 0; r < rows.count; ++r) {
        const size_t at = static_cast<size_t>(r * rows.length), n = static_cast<size_t>(rows.length);
        double top = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < n; ++i) top = std::max(top, x[at + i]);
        double sum = 0.0;
        // With finite input every exponent is at most 0 and the largest is exactly 0, so nothing
        // overflows and the sum is at least 1. A row [1000, 1000] gives 0.5 twice.
        for (size_t i = 0; i < n; ++i) sum += std::exp(x[at + i] - top);
        // The log form avoids the logarithm of the quotient: an element 800 below the maximum has
        // an exponential of 0 in doubles, yet its logarithm stays finite.
        for (size_t i = 0; i < n; ++i)
            out[at + i] = log ? (x[at + i] - top) - std::log(sum) : std::exp(x[at + i] - top) / sum;
    }
    return out;
}

ChainShapes chain_shapes(const Dims& input, const std::string& node) {
    const Rows r = rows_of(input, node);
    return {input, {r.count}, {r.count}, input, input};
}

std::vector<RowCommand> row_sums(const Rows& rows, int64_t in, int64_t out, int64_t float_size) {
    return row_commands(rows, in, checked_mul(rows.length, float_size), out, float_size, 1);
}

std::vector<RowCommand> row_divisions(const Rows& rows, int64_t in, int64_t out, int64_t float_size) {
    const int64_t stride = checked_mul(rows.length, float_size);
    std::vector<RowCommand> c = row_commands(rows, in, stride, out, stride, rows.length);
    // A default Rows has a count of 0 and yields no commands, hence the test before front().
    if (!c.empty()) c.front().append = false;
    return c;
}

std::vector<RowCommand> row_shifts(const Rows& rows, int64_t in, int64_t out, int64_t float_size, bool need_append) {
    std::vector<RowCommand> c = row_divisions(rows, in, out, float_size);
    if (!c.empty()) c.front().append = need_append;
    return c;
}

std::vector<RowCommand> row_maxima(const Rows& rows, int64_t in, int64_t out, int64_t float_size, bool need_append) {
    std::vector<RowCommand> c = row_commands(rows, in, checked_mul(rows.length, float_size), out, float_size, 1);
    if (!c.empty()) c.front().append = need_append;
    return c;
}

int64_t fused_axis(int64_t axis, int64_t rank, const std::string& node) {
    // For rank 3, axes -1 and 2 both give 2, while -2 is not converted and is refused.
    const int64_t a = axis == -1 ? rank - 1 : axis;
    if (a != rank - 1) refuse(node, "Cannot support custom the axis of softmax");
    return a;
}

FusedLayout fused_layout(const Dims& x_shape, int64_t axis, int64_t x_offset, int64_t common, int64_t float_size,
                         const std::string& node) {
    FusedLayout l;
    // Refuses a scalar before the axis is compared with rank - 1.
    l.rows = rows_of(x_shape, node);
    const int64_t a = fused_axis(axis, static_cast<int64_t>(x_shape.size()), node);
    l.elements = checked_mul(l.rows.count, l.rows.length);
    // For x of shape [2, 3], float_size 2 and common 100, a region is 12 bytes: shifted rows start
    // at 100 and 106, exponentials at 112, means at 124, and common_size is 36.
    const int64_t region = checked_mul(l.elements, float_size);
    const int64_t stride = checked_mul(l.rows.length, float_size);
    l.shifts = row_commands(l.rows, x_offset, stride, common, stride, l.rows.length);
    l.exp_in = common;
    l.exp_out = checked_add(common, region);
    l.mean_in = l.exp_out;
    l.mean_out = checked_add(l.exp_out, region);
    // the axis is the last: every element a row of one column, each group of `length`
    // consecutive rows one row of the means
    l.mean_in_rows = l.elements;
    l.mean_in_cols = 1;
    l.mean_out_rows = l.rows.count;
    l.mean_out_cols = 1;
    l.common_size = checked_mul(3, region);
    // common appears twice because the shifted values begin the scratch.
    l.priv_attr = {a, common, l.mean_out, common};
    return l;
}

}  // namespace npu::firstgen::softmax
