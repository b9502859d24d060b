// The axes of PyTorch's sum and mean: normalisation in the model's layout and channels
// last, the output shape, the folded passes and the scratch they share, and the layout
// permutation of the output (every row of the table, and the full reductions that have none).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/shape_math.hpp"
#include "lowering/reduction.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/reduce_axes.hpp"

using namespace npu;
using namespace npu::torch_ops::reduce;

// Runs the reduction helpers over tables of known answers: a list of dims becomes sorted axes, the
// axes give an output shape and a folded shape with its passes, and the passes give a scratch
// size. The axes handed to output_shape and reduce_passes are ascending and non-negative, the form
// reduced_axes returns. The scratch cases pass the result of reduce_passes on to
// reduction_tmp_size, and the last subcase passes the result of reduced_axes on to
// output_transpose_dim. Each test case builds its own inputs, so no state carries over between
// them.
TEST_CASE("reduced axes: negative axes, channels-last inputs, order, and the lists refused") {
    struct Case {
        std::optional<Axes> dim;
        size_t rank;
        bool ns;
        std::optional<Axes> transpose_dim;
        Axes axes;
    };
    // In the rows with ns set, a dim is wrapped by the rank first and then used as an index into
    // transpose_dim: -3 of rank 4 is 1, and entry 1 of {0, 2, 3, 1} is 2. Searching the
    // permutation for the value 1 would give 3 instead. Sorting comes last, since the mapping can
    // change the order.
    const std::vector<Case> cases = {
        {Axes{1, 2}, 4, false, std::nullopt, {1, 2}},
        {Axes{-1}, 3, false, std::nullopt, {2}},
        {Axes{-1, 0}, 4, false, std::nullopt, {0, 3}},
        {Axes{3, 1}, 4, false, std::nullopt, {1, 3}},  // out of order: sorted
        {std::nullopt, 2, false, std::nullopt, {0, 1}},  // no list: every axis
        {std::nullopt, 0, false, std::nullopt, {}},
        {Axes{1}, 4, true, Axes{0, 2, 3, 1}, {2}},
        {Axes{-3}, 4, true, Axes{0, 2, 3, 1}, {2}},
        {Axes{1, 2}, 4, true, Axes{0, 2, 3, 1}, {2, 3}},
        {Axes{2, 3}, 4, true, Axes{0, 3, 1, 2}, {1, 2}},
        {Axes{3, 1}, 4, true, Axes{0, 1, 2, 3}, {1, 3}},
        {Axes{1}, 3, true, Axes{0, 2, 1}, {2}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.dim ? list_text(*c.dim) : "None");
        CAPTURE(c.ns);
        CHECK(reduced_axes("r", c.dim, c.rank, c.ns, c.transpose_dim) == c.axes);
    }
    // An empty list is an error, unlike an absent one, which stands for every axis.
    CHECK_FAILS_WITH(reduced_axes("r", Axes{}, 4, false, std::nullopt), ErrorKind::Assertion,
                     "[ERROR] Reduce operator r: the list of dimensions to reduce is empty.");
    // For rank 4, 4 is the first value past the end; -5 below is the first before the start, and
    // is refused with a layout permutation given too.
    CHECK_FAILS_WITH(reduced_axes("r", Axes{4}, 4, false, std::nullopt), ErrorKind::Assertion,
                     "[ERROR] Reduce operator r: dim 4 is out of range for an input of 4 dimensions.");
    CHECK_FAILS_WITH(reduced_axes("r", Axes{-5}, 4, true, Axes{0, 2, 3, 1}), ErrorKind::Assertion, "dim -5 is out of range");
    // Duplicates count after wrapping: -3 of rank 4 is 1 again. The message still shows the dims
    // as the caller wrote them.
    CHECK_FAILS_WITH(reduced_axes("r", Axes{1, -3}, 4, false, std::nullopt), ErrorKind::Assertion,
                     "[ERROR] Reduce operator r: dim [1, -3] names a dimension more than once.");
    // With ns set, a permutation must be given and have one entry per dimension; breaking either
    // rule is reported as an internal error, not a user's mistake.
    CHECK_FAILS_WITH(reduced_axes("r", Axes{1}, 4, true, std::nullopt), ErrorKind::Assertion, "[BUG] Reduce operator r");
    CHECK_FAILS_WITH(reduced_axes("r", Axes{1}, 4, true, Axes{0, 2, 1}), ErrorKind::Assertion, "[BUG] Reduce operator r");
}

TEST_CASE("reductions: rank, output shape and folded passes") {
    check_rank("r", {1, 2, 3, 4});
    check_rank("r", {});
    CHECK_FAILS_WITH(check_rank("r", {1, 2, 3, 4, 5}), ErrorKind::Assertion,
                     "[ERROR] Reduce operator r: input shape [1, 2, 3, 4, 5] is not supported.The input dimension of "
                     "reduce operator must be less than 4!");
    // kept is out with a 1 in place of each reduced axis. passes index the folded shape, not in,
    // and stand in the order they run.
    struct Case {
        Shape in;
        Axes axes;
        Shape out, kept, folded;
        Axes passes;
    };
    // Adjacent reduced axes multiply into one: 3 and 4 of the first row become 12, reduced as axis
    // 1. In the second row the kept 3 and 4 between two reduced axes merge as well, giving {2, 12,
    // 5, 1}; the closing 1 follows a reduced last axis. With two passes the later axis goes first,
    // so the earlier index still holds for the second pass.
    const std::vector<Case> cases = {
        {{2, 3, 4, 5}, {1, 2}, {2, 5}, {2, 1, 1, 5}, {2, 12, 5}, {1}},
        {{2, 3, 4, 5}, {0, 3}, {3, 4}, {1, 3, 4, 1}, {2, 12, 5, 1}, {2, 0}},
        {{2, 3, 4, 5}, {2}, {2, 3, 5}, {2, 3, 1, 5}, {2, 3, 4, 5}, {2}},
        {{2, 3, 4}, {1, 2}, {2}, {2, 1, 1}, {2, 12, 1}, {1}},
        {{2, 3, 4}, {2}, {2, 3}, {2, 3, 1}, {2, 3, 4, 1}, {2}},
        {{3, 4}, {0, 1}, {}, {1, 1}, {12, 1}, {0}},
        {{1, 8, 4, 4}, {2, 3}, {1, 8}, {1, 8, 1, 1}, {1, 8, 16, 1}, {2}},
        {{2, 3, 4, 5}, {0, 2}, {3, 5}, {1, 3, 1, 5}, {2, 3, 4, 5}, {2, 0}},
        {{2, 3, 4, 5}, {0, 1, 2, 3}, {}, {1, 1, 1, 1}, {120, 1}, {0}},
    };
    for (const Case& c : cases) {
        CAPTURE(list_text(c.in));
        CAPTURE(list_text(c.axes));
        CHECK(output_shape(c.in, c.axes, false) == c.out);
        CHECK(output_shape(c.in, c.axes, true) == c.kept);
        const Passes p = reduce_passes(c.in, c.axes);
        CHECK(p.shape == c.folded);
        CHECK(p.axes == c.passes);
        // the folded shape holds every input element, and the passes leave the output's
        int64_t left = 1;
        // Plays the passes through on the shape alone: {2, 12, 5, 1} with passes 2 and 0 becomes
        // {1, 12, 1, 1}, whose 12 elements match the output {3, 4}.
        Shape reduced = p.shape;
        for (int64_t a : p.axes) reduced[static_cast<size_t>(a)] = 1;
        for (int64_t d : reduced) left *= d;
        CHECK(count_at_least_one(p.shape) == count_at_least_one(c.in));
        // A full reduction has the empty output shape, which must count as one element to match
        // the 1 left here.
        CHECK(left == count_at_least_one(c.out));
    }
    // merge_shape refuses a descending list and an empty one, so its callers have to sort the axes
    // and handle an empty list first.
    CHECK_FAILS_WITH(lower::merge_shape({2, 3, 4}, {2, 1}), ErrorKind::Assertion, "[BUG] merge_shape");
    CHECK_FAILS_WITH(lower::merge_shape({2, 3, 4}, {}), ErrorKind::Assertion, "[BUG] merge_shape");
}

TEST_CASE("reductions: a folded run too long for one command becomes one pass per axis") {
    // [1, 16, 224 * 224]: 50176 partial results along the channel is more than one command takes.
    CHECK_FAILS_WITH(lower::reduce_tmp_size({1, 16, 50176, 1}, 2), ErrorKind::Assertion, "[ERROR] Reduce channel num");
    const Passes mean_hw = reduce_passes({1, 16, 224, 224}, {2, 3});
    // Folding would give the {1, 16, 50176, 1} refused above, so the shape stays as it was and
    // each axis gets a pass of 224.
    CHECK(mean_hw.shape == Shape{1, 16, 224, 224});
    CHECK(mean_hw.axes == Axes{3, 2});
    // a global pool of a channels-last [1, 224, 224, 16]
    const Passes global = reduce_passes({1, 224, 224, 16}, {1, 2});
    CHECK(global.shape == Shape{1, 224, 224, 16});
    CHECK(global.axes == Axes{2, 1});
    // Sizing the scratch also shows that neither separate pass is refused by the command's limit.
    CHECK(lower::reduction_tmp_size(global.shape, global.axes) > 0);
    // what fits one command stays folded
    CHECK(reduce_passes({1, 7, 7, 512}, {1, 2}).shape == Shape{1, 49, 512});
    // where no form runs, the command's refusal stands
    CHECK_FAILS_WITH(reduce_passes({1, 300000, 1}, {1}), ErrorKind::Assertion, "[ERROR] Reduce");
}

TEST_CASE("reductions: two passes share the scratch as partial results, result, partial results") {
    const Passes p = reduce_passes({2, 3, 4, 5}, {0, 3});
    REQUIRE(p.axes == Axes{2, 0});
    // The first pass reduces the 5 of the folded shape; the second then sees a 1 there, which is
    // why the next size is taken from {2, 12, 1, 1}.
    const int64_t s0 = lower::reduce_tmp_size({2, 12, 5, 1}, 2);
    const int64_t s1 = lower::reduce_tmp_size({2, 12, 1, 1}, 0);
    // The result between the passes has 2 * 12 = 24 elements of 2 bytes, hence 48. It needs a
    // place of its own because the second pass reads it while using its own partial results.
    CHECK(lower::reduction_tmp_size(p.shape, p.axes) == s0 + 48 + s1);  // the first pass's 24 fp16 results
    // One pass needs no room for a result of its own.
    const Passes one = reduce_passes({2, 3, 4, 5}, {1, 2});
    CHECK(lower::reduction_tmp_size(one.shape, one.axes) == lower::reduce_tmp_size({2, 12, 5}, 1));
}

TEST_CASE("reductions: the output's layout permutation") {
    struct Row {
        size_t rank;
        Axes axes;
        std::optional<Axes> transpose_dim;
    };
    // Each rank 4 row with a permutation equals {0, 3, 1, 2} with the reduced axes dropped and the
    // rest renumbered from 0; rank 3 starts from {0, 2, 1}. Reducing axis 0 of rank 4 leaves {3,
    // 1, 2}, which renumbers to {2, 0, 1}.
    const std::vector<Row> rows = {
        {3, {0}, Axes{1, 0}},        {3, {1}, Axes{0, 1}},        {3, {2}, Axes{0, 1}},        {3, {0, 1}, Axes{0}},
        {3, {0, 2}, Axes{0}},        {3, {1, 2}, Axes{0}},        {4, {0}, Axes{2, 0, 1}},     {4, {1}, Axes{0, 2, 1}},
        {4, {2}, Axes{0, 2, 1}},     {4, {3}, Axes{0, 1, 2}},     {4, {0, 1}, Axes{1, 0}},     {4, {0, 2}, Axes{1, 0}},
        {4, {0, 3}, Axes{0, 1}},     {4, {1, 2}, Axes{0, 1}},     {4, {1, 3}, Axes{0, 1}},     {4, {2, 3}, Axes{0, 1}},
        {4, {0, 1, 2}, Axes{0}},     {4, {0, 1, 3}, Axes{0}},     {4, {0, 2, 3}, Axes{0}},     {4, {1, 2, 3}, Axes{0}},
        // every axis reduced: nothing is left to lay out
        {3, {0, 1, 2}, std::nullopt}, {4, {0, 1, 2, 3}, std::nullopt},
        // other ranks carry no layout
        {2, {0}, std::nullopt},      {2, {0, 1}, std::nullopt},   {1, {0}, std::nullopt},
    };
    for (const Row& r : rows) {
        CAPTURE(r.rank);
        CAPTURE(list_text(r.axes));
        CHECK(reduce_transpose_dim(r.rank, r.axes) == r.transpose_dim);
    }
    // Every row gives a permutation of what is left.
    for (const Row& r : rows) {
        if (!r.transpose_dim) continue;
        Axes sorted = *r.transpose_dim;
        std::sort(sorted.begin(), sorted.end());
        // Sorted entries equal to their own index rule out gaps and duplicates; the size check
        // then ties the count to the axes that remain.
        for (size_t i = 0; i < sorted.size(); ++i) CHECK(sorted[i] == static_cast<int64_t>(i));
        CHECK(sorted.size() == r.rank - r.axes.size());
    }
    SUBCASE("which permutation the output carries") {
        const Axes nhwc = {0, 2, 3, 1};
        CHECK(output_transpose_dim(true, true, nhwc, 4, {2}) == nhwc);   // kept axes keep the input's layout
        CHECK(output_transpose_dim(true, false, std::nullopt, 4, {2}) == std::nullopt);
        // The flags decide before the table does: here the input's permutation is dropped, while
        // with both flags off the answer is the row for rank 4 and axis 2.
        CHECK(output_transpose_dim(false, true, nhwc, 4, {2}) == std::nullopt);
        CHECK(output_transpose_dim(false, false, nhwc, 4, {2}) == Axes{0, 2, 1});
        // a full reduction of a channels-last tensor, keepdim false
        CHECK(output_transpose_dim(false, false, nhwc, 4, {0, 1, 2, 3}) == std::nullopt);
        CHECK(output_transpose_dim(false, false, Axes{0, 2, 1}, 3, {0, 1, 2}) == std::nullopt);
    }
    SUBCASE("a channels-last mean over dim [1] without keepdim") {
        const Axes axes = reduced_axes("r", Axes{1}, 4, true, Axes{0, 2, 3, 1});
        // The rows for axes {1} and {2} hold the same permutation, so only this check shows that
        // dim 1 was mapped to 2 before the lookup.
        CHECK(axes == Axes{2});
        CHECK(output_transpose_dim(false, false, Axes{0, 2, 3, 1}, 4, axes) == Axes{0, 2, 1});
    }
}
