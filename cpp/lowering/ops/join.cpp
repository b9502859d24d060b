// Joining's plan: the joined shape, the joined value and the copies into column ranges.
#include "join.hpp"

#include <algorithm>
#include <string>

#include "ir/copy_plan.hpp"
#include "ir/value_folds.hpp"
#include "lowering/copy.hpp"
#include "lowering/stream_keys.hpp"
#include "operands.hpp"

namespace npu::lower::ops {

// Joins tensors along one axis in three independent ways: the resulting shape, the folded constant
// value, and the copy commands. All treat a tensor as rows (the product of the dimensions before
// the axis) of chunks (the product from the axis on), so a join sets each input's chunks side by
// side in every output row. The shape step needs at least one input and an axis below the rank,
// and reports a mismatch through `why` with an empty shape.
Shape joined_shape(const std::vector<Shape>& inputs, size_t axis, JoinMismatch& why) {
    why = JoinMismatch::None;
    const Shape& first = inputs.at(0);
    const auto a = static_cast<std::ptrdiff_t>(axis);
    int64_t joined = 0;
    for (const Shape& s : inputs) {
        // The rank comparison runs first, which keeps the iterators below within `s`; a differing
        // rank is reported as Trailing.
        if (s.size() != first.size() || !std::equal(s.begin(), s.begin() + a, first.begin())) {
            why = s.size() == first.size() ? JoinMismatch::Leading : JoinMismatch::Trailing;
            return {};
        }
        if (!std::equal(s.begin() + a + 1, s.end(), first.begin() + a + 1)) {
            why = JoinMismatch::Trailing;
            return {};
        }
        joined = checked_add(joined, s[axis]);
    }
    Shape out = first;
    out[axis] = joined;
    return out;
}

ir::Bulk join_values(const ir::Operator& op, const std::vector<ir::Operator*>& data, const std::vector<int64_t>& chunks,
                     int64_t outer) {
    std::vector<ir::Bulk> parts;
    int64_t total = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        const ir::Bulk held = value_of(*data[i]);
        const int64_t need = checked_mul(outer, chunks.at(i));
        // Holding more values than needed is accepted; only the first `outer` * chunk are used.
        if (held.count() < need)
            fail("[ERROR] " + op.name_ + " " + op.type_ + " input " + data[i]->name_ + " holds " +
                 std::to_string(held.count()) + " values, fewer than its shape counts");
        parts.push_back(ir::strided(held, {outer, chunks[i]}, {chunks[i], 1}, 0));
        total = checked_add(total, need);
    }
    if (parts.empty()) return ir::Bulk(std::vector<double>{});
    // Joining along dimension 1 interleaves the rows: with outer 2 and chunks 3 and 1 the result
    // is a0 a1 a2 b0 a3 a4 a5 b1.
    return ir::concatenated(parts, 1).reshaped({total});
}

namespace {

// Rows and columns are true products: an input that holds nothing takes no columns.
template <class Source>
void copies_into_columns(CommandRun& run, ir::Operator& op, const std::vector<ir::Operator*>& inputs, const Shape& out,
                         size_t axis, const Settings& s, Source source) {
    const int64_t output_channel = element_product(out, axis, out.size());
    int64_t column = 0;
    for (ir::Operator* in : inputs) {
        const Shape& shape = shape_of(*in);
        const int64_t rows = element_product(shape, 0, axis);
        const int64_t input_channel = element_product(shape, axis, shape.size());
        if (rows == 0 || input_channel == 0) continue;
        // The output's full row width is the destination stride. For an output [2, 5, 4] joined on
        // axis 1 from sizes 2 and 3, rows are 20 wide and the second input starts at column 8.
        const ir::copy_plan::Rows r{rows, input_channel, input_channel, output_channel};
        copy_rows(run, r, ir::copy_plan::row_block(r), source(*in),
                  output_address(op, checked_mul(column, ir::F16_BYTES)), s);
        column = checked_add(column, input_channel);
    }
}

}  // namespace

void join_copies(CommandRun& run, ir::Operator& op, const std::vector<ir::Operator*>& inputs, const Shape& out,
                 size_t axis, const Settings& s) {
    copies_into_columns(run, op, inputs, out, axis, s, [&](ir::Operator& in) { return operand_address(op, in); });
}

// Differs from the other overload only in resolving each input's address with the weight store.
void join_copies(CommandRun& run, WeightStore& store, ir::Operator& op, const std::vector<ir::Operator*>& inputs,
                 const Shape& out, size_t axis, const Settings& s) {
    copies_into_columns(run, op, inputs, out, axis, s,
                        [&](ir::Operator& in) { return operand_address(store, op, in); });
}

}  // namespace npu::lower::ops
