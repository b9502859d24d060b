// The PyTorch folds' arithmetic on plain values: the ranges a slice chain keeps (one slice
// per dimension, negative dimensions, two slices of one dimension composed), the bias-size
// test of the MatMul-plus-bias fold, and the batch-norm factors.
#include <limits>
#include <vector>

#include "fusion/graphdef_folds/fold_arithmetic.hpp"
#include "fusion/torch_folds/fold_ranges.hpp"
#include "test_support.hpp"

using namespace npu;
using folds::SliceCut;

namespace {
constexpr int64_t END = std::numeric_limits<int64_t>::max();  // what `x[2:]` traces to
}

TEST_CASE("a slice chain keeps one range per dimension") {
    struct Case {
        std::vector<int64_t> shape;
        std::vector<SliceCut> chain;
        std::vector<int64_t> start, end;
    };
    const Case cases[] = {
        // [:, :, 0:112, 112:] of [1, 3, 224, 224]: one slice per dimension, lowest first
        {{1, 3, 224, 224}, {{0, 0, 1}, {1, 0, 3}, {2, 0, 112}, {3, 112, 224}}, {0, 0, 0, 112}, {1, 3, 112, 224}},
        {{2, 8, 5}, {{1, 2, 6}}, {0, 2, 0}, {2, 6, 5}},          // an uncut dimension keeps its length
        {{2, 8, 5}, {{-1, 1, 4}}, {0, 0, 1}, {2, 8, 4}},         // a negative dimension counts from the last
        {{4, 10}, {{0, 0, 4}, {1, 2, 8}}, {0, 2}, {4, 8}},
        {{4, 10}, {{1, 2, 10}, {1, 1, 3}}, {0, 3}, {4, 5}},       // the later range counts from 2
        {{4, 10}, {{1, 2, END}, {1, -3, -1}}, {0, 7}, {4, 9}},    // [2:] is 8 long: [-3:-1] is 7 up to 9
        {{4, 10}, {{1, 2, 6}, {1, 1, 100}}, {0, 3}, {4, 6}},      // a later end past the range is cut to it
    };
    for (const Case& c : cases) {
        const folds::SliceBox box = folds::slice_box(c.shape, c.chain);
        CHECK(box.start == c.start);
        CHECK(box.end == c.end);
    }
}

TEST_CASE("a slice dimension outside the rank is an index error") {
    CHECK_FAILS_WITH(folds::slice_box({2, 8, 5}, {{3, 0, 1}}), ErrorKind::Index, "slice dimension 3");
    CHECK_FAILS_WITH(folds::slice_box({2, 8, 5}, {{-4, 0, 1}}), ErrorKind::Index, "slice dimension -4");
    CHECK_FAILS_WITH(folds::slice_box({}, {{0, 0, 1}}), ErrorKind::Index, "0-dimensional");
}

TEST_CASE("a bias folds into a matrix multiply when it holds one value per output channel") {
    for (const std::vector<int64_t>& bias : {std::vector<int64_t>{16}, {1, 16}, {1, 1, 16}})
        CHECK(folds::bias_fits_weight({8, 16}, bias));
    CHECK_FALSE(folds::bias_fits_weight({8, 16}, {8}));  // K elements, K != N
    CHECK_FALSE(folds::bias_fits_weight({8, 16}, {4, 16}));
    CHECK(folds::bias_fits_weight({8, 1}, {}));           // an empty shape counts one element
    CHECK_FALSE(folds::bias_fits_weight({8, 16}, {}));
}

TEST_CASE("the batch-norm factors fold weight, bias, mean, variance and epsilon") {
    const folds::FoldedNorm f = folds::folded_norm({2}, {1}, {3}, {3}, 1.0, "bn");
    CHECK(f.scale == std::vector<double>{1.0});
    CHECK(f.offset == std::vector<double>{-2.0});
    // mean 0, variance 1, eps 0: the weight and bias as they are
    const folds::FoldedNorm same = folds::folded_norm({0.5, -2}, {3, 4}, {0, 0}, {1, 1}, 0.0, "bn");
    CHECK(same.scale == std::vector<double>{0.5, -2});
    CHECK(same.offset == std::vector<double>{3, 4});
}
