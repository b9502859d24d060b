// Binary arithmetic's plan: the expansion of a small operand.
#include "arithmetic.hpp"

#include "common/hardware_limits.hpp"
#include "common/shape_math.hpp"
#include "lowering/ops/operands.hpp"

namespace npu::lower::ops {
namespace {

// The shape without its leading dimensions of 1; an empty or all-ones shape gives [1].
Shape simplified(const Shape& shape) {
    // Only leading ones are dropped: [1, 1, 5, 1] becomes [5, 1], whose last 1 still says one
    // value per row.
    size_t first = 0;
    while (first < shape.size() && shape[first] == 1) ++first;
    // Keeps the result non-empty, which expansion_of relies on when it calls back() on the output
    // shape.
    if (first == shape.size()) return Shape{1};
    return Shape(shape.begin() + static_cast<std::ptrdiff_t>(first), shape.end());
}

// Elements per entry of the first dimension: [5, 3, 2] gives 6. The empty case is separate because
// begin() + 1 would step past the end.
int64_t tail_count(const Shape& s) { return s.empty() ? 1 : count_at_least_one(Shape(s.begin() + 1, s.end())); }

}  // namespace

Expansion expansion_of(const ir::Operator& op, const std::string& form, const Shape& small_shape,
                       const Shape& out_shape, const std::string& bad_shape) {
    const Shape small = simplified(small_shape), large = simplified(out_shape);
    Expansion e;
    if (form == "ElementWise") {
        // Each row may hold only one value, since the fc reads the operand as a [batch, 1] column.
        // With small [1, 5, 1] and output [1, 5, 7], batch becomes 5 and out 7.
        if (tail_count(small) != 1) fail(bad_shape);
        e.batch = count_at_least_one(small);
        e.out = tail_count(large);
        // One value over a column [n, 1]: the value repeated along the column.
        if (e.out == 1 && large.size() >= 2 && e.batch == 1) e.out = large[0];
    } else if (form == "TensorVector") {
        if (count_at_least_one(small) != 1) fail(bad_shape);
        e.batch = 1;
        // Only the last dimension is filled, because the per-channel command reads one element per
        // channel: one value over [2, 8, 16] gives batch 1, out 16.
        e.out = large.back();
    } else {
        fail("[BUG] " + op.name_ + " " + op.type_ + ": only the ElementWise and TensorVector forms expand an operand, not " +
             form);
    }
    // Only the ElementWise form can trip this, as TensorVector fixes the batch at 1.
    limits::check(limits::Limit::Batch, e.batch,
                  "[ERROR] " + op.name_ + " " + op.type_ + ": the smaller operand " + ints_text(small_shape) + " has " +
                      std::to_string(e.batch) + " values, more than the " +
                      std::to_string(limits::high(limits::Limit::Batch)) + " rows one expansion command takes");
    return e;
}

// For batch 5 and out 7 this is [5, 1] times [1, 7] into [5, 7], each value repeated along its row
// by the ones. The form keeps its defaults of a frozen weight and no bias, so the lowering plans
// no weight copies and needs no tmp_addr; cmd_addr is filled in there.
MatMulForm expansion_form(const Expansion& e, int64_t small_addr, int64_t ones_addr, int64_t ones_len, int64_t out_addr) {
    MatMulForm f;
    f.data_addr = small_addr;
    f.weight_addr = ones_addr;
    f.weight_len = ones_len;
    f.out_addr = out_addr;
    f.data_shape = {e.batch, 1};
    f.weight_shape = {1, e.out};
    f.out_shape = {e.batch, e.out};
    return f;
}

int64_t expansion_bytes(const Expansion& e) { return checked_mul(checked_mul(e.batch, e.out), ir::F16_BYTES); }

}  // namespace npu::lower::ops
