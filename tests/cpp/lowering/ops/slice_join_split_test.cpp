// The slice, join and split plans on hand-built graphs, for both front ends' records:
// TensorFlow's (a Slice or StridedSlice's steps, Split's equal parts, the ports its views
// read) and PyTorch's (FusedSlice's bounds, Split's sizes, every piece). The Copy words run
// on the address-space model and leave torch's result where the operator's output lies.
#include <algorithm>
#include <string>
#include <vector>

#include "../memory_model.hpp"
#include "ir/compile_graph.hpp"
#include "lowering/ops/join.hpp"
#include "lowering/ops/operands.hpp"
#include "lowering/ops/slice.hpp"
#include "lowering/ops/split.hpp"
#include "tensorflow/graph_fixture.hpp"

using namespace npu;
using namespace npu::lower::ops;
using graph_test::Graph;
using lowering_test::iota_values;
using lowering_test::Memory;

namespace {

// Row-major element `index` of `shape`.
int64_t flat(const Shape& shape, const Shape& index) {
    // Folds the index from the first dimension inwards: {1, 0, 1} in {2, 3, 4} goes 1, then 1 * 3
    // + 0 = 3, then 3 * 4 + 1 = 13. An empty shape gives 0.
    int64_t at = 0;
    for (size_t d = 0; d < shape.size(); ++d) at = at * shape[d] + index[d];
    return at;
}

// Visits every index of `shape` in row-major order.
template <class Visit>
void for_each_index(const Shape& shape, Visit visit) {
    // An empty shape has a product of 1 and is visited once with an empty index; a length of 0
    // makes the product 0, and nothing is visited.
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    Shape index(shape.size(), 0);
    for (int64_t k = 0; k < n; ++k) {
        visit(index);
        // Counts up like an odometer: the last dimension advances, and one that reaches its length
        // returns to 0 and carries into the dimension before it. `visit` is handed this same
        // index, so a caller that changes it must work on a copy.
        for (size_t d = shape.size(); d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
}

// x[begin : begin + length] of 0, 1, 2, ... of shape `data`, as torch slices it.
std::vector<double> sliced_iota(const Shape& data, const Shape& begin, const Shape& length) {
    std::vector<double> out;
    // An element's value in the iota data is its own flat position, so the expected slice is a
    // list of positions: {2, 5} cut from {0, 1} with lengths {2, 3} gives 1, 2, 3, 6, 7, 8.
    for_each_index(length, [&](const Shape& i) {
        Shape at = i;
        for (size_t d = 0; d < at.size(); ++d) at[d] += begin[d];
        out.push_back(static_cast<double>(flat(data, at)));
    });
    return out;
}

// An operator reading `inputs`, its output at DATA 0x4000, its scratch at DATA 0x8000.
ir::Operator& reader(Graph& g, const std::vector<ir::Operator*>& inputs, Shape shape) {
    ir::Operator& op = g.tensor("op", std::move(shape), 0x4000);
    op.tmp_addr = 0x8000;
    op.cmd_addr = 0x100;
    Graph::link(op, inputs);
    return op;
}

}  // namespace

TEST_CASE("slice plan: the cut dimensions, the view decision and the scratch") {
    struct Case {
        Shape data, begin, stride, length;
        Shape axis;
        bool view;
        int64_t offset, scratch;
    };
    // Offsets and scratch are bytes, 2 per element: starting at 1 on dimension 1 of {1, 3, 8, 8}
    // skips 64 elements, 128 bytes. The scratch sums the results between cuts, the last cut going
    // to the output: {2, 4, 6} to {1, 2, 3} holds 1 * 4 * 6 and then 1 * 2 * 6 elements, 36 in
    // all, 72 bytes.
    const Case cases[] = {
        {{1, 3, 8, 8}, {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 3, 8, 8}, {}, true, 0, 0},       // keeps everything
        {{1, 3, 8, 8}, {0, 1, 0, 0}, {1, 1, 1, 1}, {1, 2, 8, 8}, {1}, true, 128, 0},    // dim 1, 1..3
        {{4, 6}, {1, 0}, {1, 1}, {2, 6}, {0}, true, 12, 0},                             // dim 0, 1..3
        {{1, 1, 10}, {0, 0, 4}, {1, 1, 1}, {1, 1, 5}, {2}, true, 8, 0},
        {{2, 3, 8}, {0, 0, 0}, {1, 1, 1}, {2, 2, 8}, {1}, false, 0, 0},                // two rows before the cut
        {{1, 4, 6, 8}, {0, 0, 0, 2}, {1, 1, 1, 1}, {1, 2, 6, 4}, {1, 3}, false, 0, 192},
        {{2, 4, 6}, {0, 1, 2}, {1, 1, 1}, {1, 2, 3}, {0, 1, 2}, false, 0, 72},
        {{1, 8, 6, 4}, {0, 2, 1, 0}, {1, 1, 1, 1}, {1, 4, 4, 4}, {1, 2}, false, 0, 192},
        {{1, 8, 4}, {0, 0, 0}, {1, 2, 1}, {1, 4, 4}, {1}, false, 0, 0},                // a step of 2 is no run
    };
    for (const Case& c : cases) {
        CAPTURE(ints_text(c.data));
        CAPTURE(ints_text(c.length));
        const Shape axis = cut_dimensions(c.data, c.length, c.stride);
        CHECK(axis == c.axis);
        const SliceCut cut{c.begin, c.stride, c.length, axis};
        CHECK(slice_scratch_bytes(c.data, cut) == c.scratch);
        // A new graph for each case, since view_if_contiguous records its decision on the operator
        // and in the graph's chains besides returning it.
        Graph g;
        ir::Operator& x = g.tensor("x", c.data, 0x40);
        ir::Operator& op = reader(g, {&x}, c.length);
        // Among these cases a view needs steps of 1 and at most one cut, with nothing but lengths
        // of 1 before it, so that the kept elements form one run. {4, 6} cut on dimension 0
        // qualifies; {2, 3, 8} cut on dimension 1 leaves a gap between its two rows.
        CHECK(view_if_contiguous(op, x, cut) == c.view);
        CHECK(g.chains.is_alias(op) == c.view);
        if (c.view) {
            CHECK(op.ref_mode == ir::RefMode::OptiValueRef);
            CHECK(op.ref_addr_offset == c.offset);
        } else {
            CHECK(op.ref_mode == ir::RefMode::NoRef);
        }
    }
}

TEST_CASE("slice plan: the copy chain leaves torch's slice in the output, the scratch between the cuts") {
    struct Case {
        Shape data, begin, length;
        size_t copies;
    };
    const Case cases[] = {
        {{1, 8, 6, 4}, {0, 2, 1, 0}, {1, 4, 4, 4}, 2},  // stage 0 [1, 1, 96], stage 1 [1, 4, 16] from tmp + 8
        {{2, 5}, {0, 1}, {2, 3}, 1},                      // one cut on the last dimension
        {{2, 4, 6}, {0, 1, 2}, {1, 2, 3}, 3},
        {{3, 2, 70000}, {1, 0, 2}, {2, 2, 69990}, 3},     // rows beyond a channel stride are cut to fit
    };
    for (const Case& c : cases) {
        CAPTURE(ints_text(c.data));
        Graph g;
        ir::Operator& x = g.tensor("x", c.data, 0x40, "in");
        ir::Operator& op = reader(g, {&x}, c.length);
        const SliceCut cut{c.begin, Shape(c.data.size(), 1), c.length, cut_dimensions(c.data, c.length, {})};
        lower::CommandRun run(op.cmd_addr);
        slice_copies(run, op, x, c.data, cut, lower::Settings{});
        // A lower bound, because a cut whose rows are too long for one command is issued as
        // several: {3, 2, 70000} has two cut dimensions and asks for at least 3 copies.
        CHECK(run.stream().size() >= c.copies);
        Memory m;
        // The input has to be in place before the run, at the address its io type gives, since the
        // copies read it from there.
        m.write(lower::role_address(x.io_type(), x.data_addr), iota_values(count_at_least_one(c.data)));
        m.run(run);
        const std::vector<double> expected = sliced_iota(c.data, c.begin, c.length);
        CHECK(m.read(lower::output_address(op), static_cast<int64_t>(expected.size())) == expected);
        // nothing written beyond the output and the scratch the plan asked for
        const int64_t scratch = slice_scratch_bytes(c.data, cut);
        // The input's cells count too, because the test wrote them itself, and the scratch bytes
        // are halved into elements: the first case allows 192 + 64 + 96 = 352 cells.
        CHECK(m.cells() <= static_cast<size_t>(count_at_least_one(c.data)) + expected.size() + static_cast<size_t>(scratch / 2));
    }
}

TEST_CASE("slice plan: the compile-time value follows the steps") {
    // x = 0..23 of [2, 3, 4]; x[1, ::2, 1::2] as TensorFlow's StridedSlice gives it.
    Graph g;
    ir::Operator& x = g.tensor("x", {2, 3, 4}, 0x40);
    const SliceCut cut{{1, 0, 1}, {1, 2, 2}, {1, 2, 2}, {0, 1, 2}};
    // The first element is 1 * 12 + 0 * 4 + 1 = 13. A step of 2 adds 2 on the last dimension and 2
    // * 4 = 8 on the middle one, hence 15, 21 and 23.
    CHECK(slice_values(x, ir::Bulk(iota_values(24)), {2, 3, 4}, cut).doubles() == std::vector<double>{13, 15, 21, 23});
    // Each begin lies inside the shape, but the second index on dimension 1 is 2 + 1 = 3, past its
    // length of 3, so testing the begins alone would miss it.
    const SliceCut outside{{1, 2, 3}, {1, 1, 1}, {1, 2, 1}, {0, 1, 2}};
    CHECK_FAILS_WITH(slice_values(x, ir::Bulk(iota_values(24)), {2, 3, 4}, outside), ErrorKind::Assertion,
                     "[BUG] x reads outside its data input");
}

TEST_CASE("join plan: the joined shape, the mismatches, and copies into column ranges") {
    JoinMismatch why;
    // The lengths on the axis add up, 8 + 16 = 24. `why` is overwritten by each call, so it is
    // checked before the next one.
    CHECK(joined_shape({{1, 8, 4, 4}, {1, 16, 4, 4}}, 1, why) == Shape{1, 24, 4, 4});
    CHECK(why == JoinMismatch::None);
    joined_shape({{2, 8}, {3, 8}}, 1, why);
    CHECK(why == JoinMismatch::Leading);
    joined_shape({{2, 8, 1}, {2, 8, 2}}, 1, why);
    CHECK(why == JoinMismatch::Trailing);
    // Differing ranks are reported as Trailing, although the dimensions that both shapes have
    // agree.
    joined_shape({{2, 8}, {2, 8, 1}}, 1, why);
    CHECK(why == JoinMismatch::Trailing);

    struct Case {
        std::vector<Shape> inputs;
        size_t axis;
    };
    const Case cases[] = {
        {{{1, 8, 4, 4}, {1, 16, 4, 4}}, 1},  // Copies [1, 1, 128] and [1, 1, 256] into rows of 384
        {{{2, 3}, {2, 5}}, 1},
        {{{2, 2}, {1, 2}, {3, 2}}, 0},
        {{{2, 0}, {2, 3}}, 1},  // an input that holds nothing copies nothing
    };
    for (const Case& c : cases) {
        Graph g;
        std::vector<ir::Operator*> inputs;
        Memory m;
        // Each input's values start 1000 above the previous one's, more than the 256 elements of
        // the largest input, so a value shows which input it came from.
        int64_t first = 0;
        for (const Shape& s : c.inputs) {
            // The inputs lie 0x400 bytes apart and the largest takes 256 * 2 = 0x200 bytes, so
            // they do not overlap.
            inputs.push_back(&g.tensor("x" + std::to_string(inputs.size()), s, 0x40 + 0x400 * static_cast<int64_t>(inputs.size())));
            std::vector<double> v = iota_values(element_product(s, 0, s.size()));
            for (double& e : v) e += static_cast<double>(first);
            first += 1000;
            m.write(lower::role_address(inputs.back()->io_type(), inputs.back()->data_addr), v);
        }
        const Shape out = joined_shape(c.inputs, c.axis, why);
        REQUIRE(why == JoinMismatch::None);
        ir::Operator& op = reader(g, inputs, out);
        lower::CommandRun run(op.cmd_addr);
        join_copies(run, op, inputs, out, c.axis, lower::Settings{});
        m.run(run);
        // torch.cat: per outer row, each input's row in turn
        std::vector<double> expected;
        // The dimensions before the axis count the rows, and those from the axis on give each
        // input's share of a row. {2, 3} and {2, 5} on axis 1 make 2 rows: 0..2 then 1000..1004,
        // and 3..5 then 1005..1009. On axis 0 there is one row, so the inputs follow each other
        // whole.
        const int64_t outer = element_product(out, 0, c.axis);
        for (int64_t row = 0; row < outer; ++row)
            for (size_t i = 0; i < c.inputs.size(); ++i) {
                const Shape& s = c.inputs[i];
                const int64_t chunk = element_product(s, c.axis, s.size());
                for (int64_t e = 0; e < chunk; ++e) expected.push_back(static_cast<double>(1000 * i + row * chunk + e));
            }
        CHECK(m.read(lower::output_address(op), static_cast<int64_t>(expected.size())) == expected);
        
    }
    Graph g;
    ir::Operator& a = g.constant("a", {2, 2}, {1, 2, 3, 4});
    ir::Operator& b = g.constant("b", {2, 1}, {5, 6});
    ir::Operator& op = reader(g, {&a, &b}, {2, 3});
    op.type_ = "Concat";
    // The list {2, 1} is what each input gives to a row, and the 2 after it is the number of rows:
    // row 0 takes 1, 2 and 5, row 1 takes 3, 4 and 6.
    CHECK(join_values(op, {&a, &b}, {2, 1}, 2).doubles() == std::vector<double>{1, 2, 5, 3, 4, 6});
    // Two rows of 2 need 4 values from b, which holds 2. The message carries the operator's type_,
    // which is why the test sets it.
    CHECK_FAILS_WITH(join_values(op, {&a, &b}, {2, 2}, 2), ErrorKind::Assertion,
                     "[ERROR] op Concat input b holds 2 values, fewer than its shape counts");
}

TEST_CASE("split plan: pieces of torch's sizes and TensorFlow's equal parts, each copied into its place") {
    struct Case {
        Shape data;
        size_t axis;
        Shape sizes;
        std::vector<size_t> pieces;  // the pieces copied
    };
    const Case cases[] = {
        {{2, 6, 4}, 1, {2, 4}, {0, 1}},    // general form
        {{3, 10}, 1, {4, 6}, {0, 1}},      // last-axis form
        {{3, 10, 1}, 1, {4, 6}, {0, 1}},   // channel 1 takes the last-axis form as well
        {{5, 8}, 0, {2, 3}, {0, 1}},
        {{2, 3}, 1, {1, 2}, {0, 1}},
        {{5}, 0, {2, 2, 1}, {0, 1, 2}},
        {{1, 8, 6}, 1, {4, 4}, {1}},       // TensorFlow: only the port a view reads
    };
    for (const Case& c : cases) {
        CAPTURE(ints_text(c.data));
        CAPTURE(ints_text(c.sizes));
        const SplitCut cut{c.data, c.axis, c.sizes};
        Graph g;
        ir::Operator& x = g.tensor("x", c.data, 0x40, "in");
        // The operator gets an empty shape because the pieces' shapes come from the cut, through
        // piece_shape.
        ir::Operator& op = reader(g, {&x}, {});
        const std::vector<double> src = iota_values(count_at_least_one(c.data));
        // The values come for all the pieces, while the copies below are made for the listed ones
        // alone.
        const std::vector<ir::Bulk> values = split_values(op, ir::Bulk(src), cut);
        REQUIRE(values.size() == c.sizes.size());
        lower::CommandRun run(op.cmd_addr);
        split_copies(run, op, x, cut, c.pieces, lower::Settings{});
        Memory m;
        m.write(lower::role_address(x.io_type(), x.data_addr), src);
        m.run(run);
        // Where the current piece begins along the axis in the input; it moves on past pieces that
        // are not copied as well.
        int64_t at = 0;
        for (size_t k = 0; k < c.sizes.size(); ++k) {
            CAPTURE(k);
            const Shape piece = piece_shape(cut, k);
            Shape begin(c.data.size(), 0);
            begin[c.axis] = at;
            const std::vector<double> expected = sliced_iota(c.data, begin, piece);
            CHECK(values[k].doubles() == expected);  // torch.split's piece
            // The offset counts elements in the output, where pieces lie packed one after the
            // other, so it is doubled into bytes below. An uncopied piece keeps its room: in {1,
            // 8, 6} split 4 and 4, piece 1 stays at element 4 * 6 = 24, byte 48.
            const int64_t offset = piece_offset(cut, k);
            const bool copied = std::find(c.pieces.begin(), c.pieces.end(), k) != c.pieces.end();
            if (copied)
                CHECK(m.read(lower::output_address(op, 2 * offset), static_cast<int64_t>(expected.size())) == expected);
            at += c.sizes[k];
        }
    }
    // Piece 0 is [2, 1] and holds 2 elements, so piece 1 starts at element 2, although in the
    // input it starts at column 1.
    CHECK(piece_offset({{2, 3}, 1, {1, 2}}, 1) == 2);
    CHECK(piece_offset({{5}, 0, {2, 2, 1}}, 2) == 4);
}
