// The reductions' arithmetic: the axes a node names, the shapes it leaves, the merged shape
// and the passes of at most 124 columns, and the chain's steps run on a model of the
// native block reductions against the reduction computed directly.
#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "firstgen/ops/reduce_plans.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::reduce;

// The result holds non-negative axes in the order the node lists them, so {2, 0} is not sorted.
// Repeats are found after negative axes are resolved: for rank 3, -2 is 1 and clashes with a
// listed 1.
TEST_CASE("a node's axes: negative from the end; empty, out-of-range and repeated lists refused") {
    CHECK(node_axes(4, {1, 2}, "m") == Dims{1, 2});
    CHECK(node_axes(4, {-1}, "m") == Dims{3});
    CHECK(node_axes(3, {2, 0}, "m") == Dims{2, 0});
    CHECK_FAILS_WITH(node_axes(3, {}, "model/mean"), ErrorKind::Assertion,
                     "[ERROR] model/mean Reduce has an empty axis list");
    CHECK_FAILS_WITH(node_axes(3, {1, -2}, "model/sum"), ErrorKind::Assertion,
                     "[ERROR] model/sum Reduce axis -2 names dimension 1 again (axes [1, -2])");
    CHECK_FAILS_WITH(node_axes(3, {0, 0}, "s"), ErrorKind::Assertion, "[ERROR] s Reduce axis 0 names dimension 0 again");
    // a constant of a million axes is shown up to its repeat
    std::vector<int64_t> many(1 << 20, 2);
    // With the first entry 1, the earliest repeat is the third entry, so the message shows three
    // axes and then the full length 1048576.
    many[0] = 1;
    CHECK_FAILS_WITH(node_axes(4, many, "s"), ErrorKind::Assertion,
                     "[ERROR] s Reduce axis 2 names dimension 2 again (axes [1, 2, 2, ...] of 1048576)");
    // For rank 3 the accepted axes are -3 to 2; these two refusals sit just outside either end.
    CHECK_FAILS_WITH(node_axes(3, {3}, "s"), ErrorKind::Assertion, "[ERROR] s Reduce axis 3 is out of range for data of rank 3");
    CHECK_FAILS_WITH(node_axes(3, {-4}, "s"), ErrorKind::Assertion, "[ERROR] s Reduce axis -4 is out of range");

    // Keeping dimensions leaves a 1 in place of a reduced extent and dropping removes it, so
    // reducing all axes without keeping gives the empty shape of a scalar. The order of the axes
    // does not matter.
    CHECK(reduced_shape({2, 3, 4}, {1}, true) == Dims{2, 1, 4});
    CHECK(reduced_shape({2, 3, 4}, {1}, false) == Dims{2, 4});
    CHECK(reduced_shape({4, 6}, {0, 1}, false) == Dims{});
    CHECK(reduced_shape({2, 3, 4}, {2, 0}, false) == Dims{3});
    CHECK(reduced_shape({2, 3, 4}, {0, 2}, true) == Dims{1, 3, 1});
}

TEST_CASE("merged shapes and the passes of at most 124 columns") {
    struct Simple {
        Dims raw, axes, shape, indices;
    };
    // Neighbouring dimensions merge when both are reduced or both are kept, and extents of 1
    // vanish: {2, 3, 4, 5} over {1, 2} becomes {2, 3*4, 5} with index 1. The axis -1 is not
    // resolved here and matches no dimension, so {2, 3} merges to {6} with nothing to reduce;
    // negative axes have to go through node_axes first.
    const Simple simple[] = {
        {{2, 3, 4, 5}, {1, 2}, {2, 12, 5}, {1}}, {{4, 6}, {0, 1}, {24}, {0}},  {{8, 125}, {1}, {8, 125}, {1}},
        {{2, 3, 4, 5}, {1, 3}, {2, 3, 4, 5}, {1, 3}}, {{5, 1, 7}, {}, {35}, {}}, {{2, 3}, {-1}, {6}, {}},
        {{}, {}, {}, {}},
    };
    for (const Simple& c : simple) {
        CAPTURE(dims_text(c.raw));
        const Simplified s = simplify_shape(c.raw, c.axes);
        CHECK(s.data_shape == c.shape);
        CHECK(s.indices == c.indices);
    }
    // One pass views the data as a matrix of in_height rows by in_width columns and shrinks it to
    // out_height by out_width. new_shape has 1 where an axis was reduced, and new_indices holds
    // the axes left for later passes.
    struct Pass {
        Dims shape, indices;
        int64_t in_width, in_height, out_width, out_height;
        Dims new_shape, new_indices;
    };
    // The dimensions from the last kept run onwards form the columns when a trailing axis is
    // reduced: {2, 3, 4, 5} over {1, 3} is 6 rows by 4*5 columns, reduced in blocks of 3 rows by 5
    // columns to 2 by 4. Over the column limit, the reduced axis is laid down the rows instead, so
    // {3, 2, 200} becomes 1200 rows of one column and the other axis waits for the next pass.
    const Pass passes[] = {
        {{2, 12, 5}, {1}, 5, 24, 5, 2, {2, 1, 5}, {}},                     // down the rows
        {{24}, {0}, 24, 1, 1, 1, {1}, {}},                                 // across the columns
        {{240}, {0}, 1, 240, 1, 1, {1}, {}},                               // 240 columns: down the rows
        {{8, 124}, {1}, 124, 8, 1, 8, {8, 1}, {}},                         // 124 columns are allowed
        {{8, 125}, {1}, 1, 1000, 1, 8, {8, 1}, {}},                        // 125 are not
        {{2, 3, 4, 5}, {1, 3}, 20, 6, 4, 2, {2, 1, 4, 1}, {}},             // two axes at once
        {{2, 3, 4, 5}, {0, 2}, 5, 24, 5, 6, {2, 3, 1, 5}, {0}},
        {{2, 3, 1, 5}, {0}, 15, 2, 15, 1, {1, 3, 1, 5}, {}},
        {{2, 3, 4, 5, 6, 7}, {1, 3, 5}, 42, 120, 6, 24, {2, 3, 4, 1, 6, 1}, {1}},
        {{3, 2, 200}, {0, 2}, 1, 1200, 1, 6, {3, 2, 1}, {0}},              // two axes over the limit
    };
    for (const Pass& c : passes) {
        CAPTURE(dims_text(c.shape));
        const CalcShape p = get_calc_shape(c.shape, c.indices);
        CHECK(p.in_width == c.in_width);
        CHECK(p.in_height == c.in_height);
        CHECK(p.out_width == c.out_width);
        CHECK(p.out_height == c.out_height);
        CHECK(p.new_shape == c.new_shape);
        CHECK(p.new_indices == c.new_indices);
        // A pass writes the final output exactly when it leaves no axis to reduce.
        CHECK(p.is_last_out == c.new_indices.empty());
    }
    CHECK_FAILS_WITH(get_calc_shape({4, 6}, {}), ErrorKind::Index, "no axis left");
}

TEST_CASE("a listed Mean divides before every pass; the chain's scratch is laid end to end") {
    constexpr int64_t F = 2;
    // The last axis is reduced first: divide by 8, sum over axis 2, divide by 4, sum over axis 0.
    // The two divisors multiply to the 32 elements behind an output value, and each step reads
    // where the step before it wrote.
    const Plan listed = plan({4, 6, 8, 3}, {0, 2}, true, F, "m");
    REQUIRE(listed.steps.size() == 4);
    const Step& d1 = listed.steps[0];
    CHECK(d1.divide);
    CHECK(d1.in == Operand{Area::Input, 0});
    CHECK(d1.out == Operand{Area::Common, 0});
    // The first division covers all 4*6*8*3 = 576 elements, before any are summed.
    CHECK(d1.length == 576);
    CHECK(d1.divisor == 8.0);
    const Step& s1 = listed.steps[1];
    CHECK_FALSE(s1.divide);
    CHECK(s1.in == Operand{Area::Common, 0});
    CHECK(s1.out == Operand{Area::Common, 576 * F});
    // 192 rows shrink to 24, so a block is 8 rows of one column, the extent of axis 2.
    CHECK((s1.in_rows == 192 && s1.in_cols == 3 && s1.out_rows == 24 && s1.out_cols == 3));
    const Step& d2 = listed.steps[2];
    CHECK(d2.in == Operand{Area::Common, 576 * F});
    // The scratch so far is 576 divided elements plus 72 sums, which puts the second division's
    // output at element 648.
    CHECK(d2.out == Operand{Area::Common, 648 * F});
    CHECK(d2.length == 72);
    CHECK(d2.divisor == 4.0);
    const Step& s2 = listed.steps[3];
    CHECK(s2.in == Operand{Area::Common, 648 * F});
    CHECK(s2.out == Operand{Area::Output, 0});
    // What remains is {4, 6, 1, 3}, viewed as 4 rows of 6*3 = 18 columns and summed down to a
    // single row.
    CHECK((s2.in_rows == 4 && s2.in_cols == 18 && s2.out_rows == 1 && s2.out_cols == 18));
    // 576 + 72 + 72 elements of scratch; the last sum goes to the output area and takes none.
    CHECK(listed.common_size == 720 * F);
    CHECK(listed.cpu_size == 18 * F);

    // Without the divisions only the 72 sums between the two passes need scratch.
    const Plan plain = plan({4, 6, 8, 3}, {0, 2}, false, F, "m");
    REQUIRE(plain.steps.size() == 2);
    CHECK(plain.steps[0].out == Operand{Area::Common, 0});
    CHECK(plain.steps[1].in == Operand{Area::Common, 0});
    CHECK(plain.common_size == 72 * F);
    // one pass, no division: no scratch
    const Plan one = plan({2, 3, 4, 5}, {1, 2}, false, F, "m");
    // Axes 1 and 2 are neighbours and merge, so one pass goes straight from input to output,
    // leaving 2*5 = 10 elements.
    REQUIRE(one.steps.size() == 1);
    CHECK(one.common_size == 0);
    CHECK(one.cpu_size == 10 * F);
    // the axes' order changes nothing
    CHECK(plan({2, 3, 4, 5}, {2, 1}, false, F, "m").steps.size() == 1);
    CHECK_FAILS_WITH(plan({2, 0, 3}, {1}, false, F, "r"), ErrorKind::Assertion,
                     "[ERROR] r Reduce data of shape [2, 0, 3] has no elements to reduce");
}

namespace {

using Reducer = std::function<double(const std::vector<double>&)>;

// The chain run on a model of the native commands: each block of the row-major input one
// element of the output; a division divides every element.
std::vector<double> run(const Plan& p, const std::vector<double>& input, const Reducer& reduce, int64_t F) {
    // Scratch and output are sized by the plan's own figures, so a step that reaches beyond what
    // the plan reserved throws.
    std::map<Area, std::vector<double>> areas{{Area::Input, input},
                                              {Area::Common, std::vector<double>(static_cast<size_t>(p.common_size / F))},
                                              {Area::Output, std::vector<double>(static_cast<size_t>(p.cpu_size / F))}};
    // Offsets are in bytes and F is the bytes of one element, so the division turns an offset into
    // an element index.
    auto at = [&](const Operand& place, int64_t i) -> double& {
        return areas.at(place.area).at(static_cast<size_t>(place.offset / F + i));
    };
    for (const Step& s : p.steps) {
        if (s.divide) {
            for (int64_t i = 0; i < s.length; ++i) at(s.out, i) = at(s.in, i) / s.divisor;
            continue;
        }
        // A block is the ratio of input to output size, so both ratios have to be whole or some
        // elements would fall outside the blocks.
        REQUIRE(s.in_rows % s.out_rows == 0);
        REQUIRE(s.in_cols % s.out_cols == 0);
        const int64_t br = s.in_rows / s.out_rows, bc = s.in_cols / s.out_cols;
        // Only the columns of a block are limited; a long axis laid down the rows may be any
        // length.
        REQUIRE(bc <= LIMITED_DOWN_SAMPLE_UNIT_SIZE);
        for (int64_t r = 0; r < s.out_rows; ++r)
            for (int64_t c = 0; c < s.out_cols; ++c) {
                std::vector<double> block;
                // For 6 by 20 reduced to 2 by 4, blocks are 3 by 5, and the block at r = 1, c = 2
                // starts at (1*3+0)*20 + 2*5 = 70.
                for (int64_t i = 0; i < br; ++i)
                    for (int64_t j = 0; j < bc; ++j) block.push_back(at(s.in, (r * br + i) * s.in_cols + c * bc + j));
                at(s.out, r * s.out_cols + c) = reduce(block);
            }
    }
    return areas.at(Area::Output);
}

// The reduction computed directly: every output element over its reduced positions.
std::vector<double> direct(const Dims& shape, const Dims& axes, const std::vector<double>& x, const Reducer& reduce) {
    // The key is the index without its reduced axes. A map orders such keys lexicographically,
    // which is row-major order, so the groups come out in the same order as the chain's output.
    // With all axes reduced there is one empty key and one group.
    std::map<std::vector<int64_t>, std::vector<double>> groups;
    std::vector<int64_t> index(shape.size(), 0);
    for (size_t flat = 0; flat < x.size(); ++flat) {
        std::vector<int64_t> kept;
        // Axes are compared with plain dimension numbers, so they must already be non-negative.
        for (size_t d = 0; d < shape.size(); ++d)
            if (std::find(axes.begin(), axes.end(), static_cast<int64_t>(d)) == axes.end()) kept.push_back(index[d]);
        groups[kept].push_back(x[flat]);
        // Steps the index like an odometer, last axis first: in {2, 3}, (0,2) wraps to 0 and
        // carries to (1,0).
        for (size_t d = shape.size(); d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
    std::vector<double> out;
    for (auto& [kept, values] : groups) out.push_back(reduce(values));
    return out;
}

}  // namespace

TEST_CASE("every chain computes the reduction: sums, means (both ways), maxima and minima") {
    const Reducer sum = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return s;
    };
    // Averaging pass by pass gives the overall mean because the blocks within a pass are of equal
    // size.
    const Reducer mean = [&](const std::vector<double>& v) { return sum(v) / static_cast<double>(v.size()); };
    const Reducer max = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    const Reducer min = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    struct Case {
        Dims shape, axes;
    };
    // The shapes include single passes, several passes, and reduced extents over the column limit,
    // some only after merging: {2, 250} over both axes becomes 500.
    const Case cases[] = {
        {{2, 3, 4, 5}, {1, 2}}, {{4, 6, 8, 3}, {0, 2}}, {{8, 125}, {1}},      {{3, 2, 200}, {0, 2}},
        {{2, 3, 4, 5, 6, 7}, {1, 3, 5}}, {{4, 60}, {0, 1}}, {{7}, {0}},        {{2, 3, 4, 5}, {3, 1}},
        {{3, 130, 2}, {1}},     {{5, 4, 3}, {0, 1, 2}}, {{2, 250}, {0, 1}},
    };
    Lcg rng(11);
    constexpr int64_t F = 4;
    for (const Case& c : cases) {
        CAPTURE(dims_text(c.shape));
        CAPTURE(dims_text(c.axes));
        int64_t n = 1;
        for (int64_t d : c.shape) n *= d;
        std::vector<double> x(static_cast<size_t>(n));
        for (double& v : x) v = static_cast<double>(rng.next() % 64);  // whole numbers: exact sums
        const Dims axes = node_axes(static_cast<int64_t>(c.shape.size()), c.axes, "r");
        // Exact comparison holds here because sums of small whole numbers, and their maxima and
        // minima, have no rounding.
        CHECK(run(plan(c.shape, axes, false, F, "r"), x, sum, F) == direct(c.shape, axes, x, sum));
        CHECK(run(plan(c.shape, axes, false, F, "r"), x, max, F) == direct(c.shape, axes, x, max));
        CHECK(run(plan(c.shape, axes, false, F, "r"), x, min, F) == direct(c.shape, axes, x, min));
        const std::vector<double> want = direct(c.shape, axes, x, mean);
        for (bool div_first : {false, true}) {
            // A chain that divides first already contains the division, so its blocks are summed;
            // using the mean there would divide twice.
            const std::vector<double> got = run(plan(c.shape, axes, div_first, F, "r"), x, div_first ? sum : mean, F);
            REQUIRE(got.size() == want.size());
            // Dividing by extents such as 3 rounds, and the two routes round at different points,
            // so means are compared within a small tolerance.
            for (size_t i = 0; i < got.size(); ++i) CHECK(got[i] == doctest::Approx(want[i]).epsilon(1e-12));
        }
        CHECK(plan(c.shape, axes, false, F, "r").cpu_size == static_cast<int64_t>(want.size()) * F);
    }
}
