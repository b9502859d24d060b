// FLOPs formulas from shapes alone.
#include <limits>
#include <vector>

#include "costs/flop_count/flops.hpp"
#include "test_support.hpp"

using namespace npu::flops;

TEST_CASE("multiply-accumulate operators count 2 per product and 1 per bias add") {
    CHECK(matmul(2, 3, 4, false) == 48);
    CHECK(matmul(2, 3, 4, true) == 52);
    const OutputDims out{1, 4, 4, 16};
    // The output holds 4 * 4 * 16 = 256 values, each summing 3 * 3 * 8 = 72 products at 2 apiece:
    // 36864. A bias adds one per value, 256 more.
    CHECK(conv2d({3, 3, 8, 16}, out, false) == 36864);
    CHECK(conv2d({3, 3, 8, 16}, out, true) == 37120);
    // Each output channel reads one input channel, so a value takes only 3 * 3 products: 256 * 9 *
    // 2 = 4608.
    CHECK(ds_conv2d({3, 3, 8, 2}, out, false) == 4608);
    CHECK(ds_conv2d({3, 3, 8, 2}, out, true) == 4864);
    CHECK(pool({1, 2, 2, 3}, 2, 2) == 48);
}

TEST_CASE("reductions fold each axis, the last given first") {
    using S = std::vector<int64_t>;
    struct Case {
        S shape, axes;
        int64_t flops;
    };
    // Folding a length n takes n - 1 steps for each remaining element: the last axis of {2, 3, 4}
    // costs 6 * 3 = 18. For {0, 2} the second fold adds 3 * 1, giving 21.
    const Case cases[] = {
        {{2, 3, 4}, {-1}, 18},
        {{2, 3, 4}, {0, 2}, 21},   // axis 2 on [2, 3, 4], then axis 0 on [2, 3]
        {{2, 3, 4}, {}, 0},
        {{5}, {0}, 4},
        {{2, 3}, {7}, 6},          // an axis that matches no dimension removes none
    };
    for (const Case& c : cases) CHECK(reduce(c.shape, c.axes) == c.flops);
}

TEST_CASE("counts that leave 64 bits are refused, short filters too") {
    // Two of these multiply to 2^80, far past 64 bits.
    const int64_t big = int64_t{1} << 40;
    CHECK_FAILS_WITH(matmul(big, big, 2, false), npu::ErrorKind::Overflow, "64 bits");
    CHECK_FAILS_WITH(pool({big, big, 1, 1}, 1, 1), npu::ErrorKind::Overflow, "64 bits");
    CHECK_FAILS_WITH(reduce({std::numeric_limits<int64_t>::min(), 1}, {0}), npu::ErrorKind::Overflow, "64 bits");
    // A filter with fewer than four dimensions is an Index error that names the filter.
    CHECK_FAILS_WITH(conv2d({3, 3}, {1, 1, 1, 1}, false), npu::ErrorKind::Index, "filter");
    CHECK_FAILS_WITH(ds_conv2d({3, 3, 1}, {1, 1, 1, 1}, false), npu::ErrorKind::Index, "filter");
}
