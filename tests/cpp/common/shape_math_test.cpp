// Integer and shape arithmetic with the host's semantics, including every path that
// could leave 64 bits.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/shape_math.hpp"
#include "test_support.hpp"

using npu::ErrorKind;

namespace {
// Negating MIN would give 2^63, one more than MAX, so MIN paired with -1 is the edge that division
// and multiplication must refuse below.
constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
}  // namespace

TEST_CASE("floor division rounds toward negative infinity") {
    struct Case {
        int64_t a, b, q;
    };
    // The sign mixes tell flooring from C++ division, which truncates: -7 / 2 is -3 there but -4
    // here. MAX by -1 still fits, because -MAX is MIN + 1.
    const Case cases[] = {{7, 2, 3},   {-7, 2, -4}, {7, -2, -4}, {-7, -2, 3}, {6, 3, 2},
                          {-6, 3, -2}, {0, -5, 0},  {MIN, 1, MIN}, {MIN, 2, MIN / 2}, {MAX, -1, -MAX}};
    for (const Case& c : cases) {
        CAPTURE(c.a);
        CAPTURE(c.b);
        CHECK(npu::floor_div(c.a, c.b) == c.q);
    }
    CHECK_FAILS_WITH(npu::floor_div(1, 0), ErrorKind::ZeroDivision, "by zero");
    CHECK_FAILS_WITH(npu::floor_div(MIN, -1), ErrorKind::Overflow, "64 bits");
}

TEST_CASE("ceil_align rounds up to a multiple, also for negative values") {
    struct Case {
        int64_t x, y, out;
    };
    // The result is floor((x + y - 1) / y) * y. For -5 and 4 that is floor(-2 / 4) = -1, times 4 =
    // -4. For MAX - 7 and 8 the sum lands exactly on MAX, the largest x that still passes with
    // this y.
    const Case cases[] = {{5, 4, 8},   {8, 4, 8},   {0, 4, 0},     {-5, 4, -4}, {7, 1, 7},
                          {10, 3, 12}, {-1, 8, 0},  {MAX - 7, 8, MAX - 7}, {MIN, 8, MIN}};
    for (const Case& c : cases) {
        CAPTURE(c.x);
        CAPTURE(c.y);
        CHECK(npu::ceil_align(c.x, c.y) == c.out);
    }
}

TEST_CASE("ceil_align refuses what leaves 64 bits instead of trapping or wrapping") {
    struct Case {
        int64_t x, y;
    };
    // Each row fails at a different step. In the first, x + y - 1 is MIN + 2 - 2 = MIN, which
    // fits, so the sum checks pass and the division has to be guarded by itself.
    const Case cases[] = {
        {MIN + 2, -1},  // the division -2^63 // -1 would trap
        {5, MIN},       // y - 1 leaves 64 bits
        {MAX, 2},       // x + y - 1 leaves 64 bits
        {MIN, -5},      // x + y - 1 falls below -2^63
    };
    for (const Case& c : cases) {
        CAPTURE(c.x);
        CAPTURE(c.y);
        CHECK_FAILS_WITH(npu::ceil_align(c.x, c.y), ErrorKind::Overflow, "ceil_align(");
    }
    // A zero divisor is reported as its own kind, not as an overflow, and the message carries both
    // arguments.
    CHECK_FAILS_WITH(npu::ceil_align(5, 0), ErrorKind::ZeroDivision, "ceil_align(5, 0)");
}

TEST_CASE("shape_count: products, empty shapes and zero counts, overflow") {
    // With no dimensions the product is the empty one, 1, which is a scalar's count.
    CHECK(npu::shape_count({}) == 1);
    CHECK(npu::shape_count({2, 3, 4}) == 24);
    CHECK(npu::shape_count({2, 0, 4}) == 1);  // a product of 0 counts 1, as the host's rule says
    // Negative dimensions are multiplied as they stand, not refused.
    CHECK(npu::shape_count({-1, 3}) == -3);
    CHECK(npu::shape_count({1LL << 32, 1LL << 30}) == (1LL << 62));
    // 2^32 * 2^31 is 2^63, one past MAX, while the 2^62 above still fits.
    CHECK_FAILS_WITH(npu::shape_count({1LL << 32, 1LL << 31}), ErrorKind::Overflow, "64 bits");
    CHECK_FAILS_WITH(npu::shape_count({MIN, -1}), ErrorKind::Overflow, "64 bits");
}

TEST_CASE("checked sums and products") {
    CHECK(npu::checked_mul(-4, 5) == -20);
    // The limit itself is a valid result; only a sum beyond it is refused.
    CHECK(npu::checked_add(MAX - 1, 1) == MAX);
    CHECK_FAILS_WITH(npu::checked_mul(MAX, 2), ErrorKind::Overflow, "64 bits");
    CHECK_FAILS_WITH(npu::checked_mul(MIN, -1), ErrorKind::Overflow, "64 bits");
    CHECK_FAILS_WITH(npu::checked_add(MAX, 1), ErrorKind::Overflow, "64 bits");
    CHECK_FAILS_WITH(npu::checked_add(MIN, -1), ErrorKind::Overflow, "64 bits");
}

TEST_CASE("broadcast_shape aligns trailing dimensions") {
    using Shape = std::vector<int64_t>;
    struct Case {
        Shape a, b, out;
    };
    // Shapes are matched from the right: for {4, 1, 5} and {3, 1}, 5 meets 1, 1 meets 3 and 4
    // stands alone, giving {4, 3, 5}. A 0 against 5 gives 5 here, a pair that framework_broadcast
    // reports as a mismatch.
    const Case cases[] = {
        {{2, 3}, {3}, {2, 3}},         {{3}, {2, 3}, {2, 3}},       {{4, 1, 5}, {3, 1}, {4, 3, 5}},
        {{0}, {5}, {5}},               {{}, {}, {}},                {{}, {2, 2}, {2, 2}},
        {{1, 1}, {1}, {1, 1}},
    };
    for (const Case& c : cases) CHECK(npu::broadcast_shape(c.a, c.b, "broadcasting error") == c.out);
    CHECK_FAILS_WITH(npu::broadcast_shape({2, 3}, {4}, "broadcasting error"), ErrorKind::Value, "broadcasting error");
}

TEST_CASE("element_product and framework_broadcast: the true product and the frameworks' broadcast") {
    using Shape = std::vector<int64_t>;
    // against the host rules beside them: a zero dimension holds nothing, and broadcasts as 0
    CHECK(npu::element_product({}) == 1);
    CHECK(npu::element_product({2, 3, 4}) == 24);
    // This is where the two counts part: the true product keeps the 0 that shape_count turns into
    // 1.
    CHECK(npu::element_product({2, 0, 4}) == 0);
    CHECK(npu::shape_count({2, 0, 4}) == 1);
    CHECK_FAILS_WITH(npu::element_product({1LL << 32, 1LL << 31}), ErrorKind::Overflow, "64 bits");
    struct Case {
        Shape a, b, out;
    };
    const Case cases[] = {
        {{2, 3}, {3}, {2, 3}}, {{3}, {2, 3}, {2, 3}}, {{4, 1, 5}, {3, 1}, {4, 3, 5}},
        {{0}, {1}, {0}},       {{}, {2, 2}, {2, 2}},  {{1, 1}, {1}, {1, 1}},
    };
    for (const Case& c : cases) {
        const npu::FrameworkBroadcast r = npu::framework_broadcast(c.a, c.b);
        // A mismatch comes back in the result instead of being thrown, so callers must test it
        // before they use the shape.
        CHECK(!r.mismatch);
        CHECK(r.shape == c.out);
    }
    CHECK(npu::broadcast_shape({0}, {1}, "broadcasting error") == Shape{1});
    // the first pair that is neither equal nor 1, counted from the leading dimension
    const npu::FrameworkBroadcast bad = npu::framework_broadcast({2, 3, 4}, {5, 1});
    // REQUIRE ends the test here if there is no mismatch, since the next line dereferences the
    // optional.
    REQUIRE(bad.mismatch);
    // Aligned at the right, 4 meets 1 and passes, then 3 meets 5 on axis 1 of the longer shape.
    // The lone leading 2 has no partner and cannot clash.
    CHECK(*bad.mismatch == 1);
    CHECK(std::vector<int64_t>{bad.a, bad.b} == std::vector<int64_t>{3, 5});
    CHECK(bad.shape.empty());
    CHECK(npu::framework_broadcast({0}, {5}).mismatch == std::optional<size_t>(0));
}

// The flat index of the element of `dims` read at `index` of the broadcast shape: aligned
// at the last dimension, a dimension of 1 read at 0. Worked out by unravelling, not strides.
static int64_t read_at(const std::vector<int64_t>& dims, const std::vector<int64_t>& index) {
    int64_t flat = 0;
    // Counts the leading axes that dims lacks. The subtraction is unsigned, so index must be at
    // least as long as dims.
    const size_t lead = index.size() - dims.size();
    // For dims {4, 1, 5} and index {2, 1, 3}, flat goes 2, then 2 * 1 + 0 = 2, then 2 * 5 + 3 =
    // 13. Empty dims leave it at 0, a scalar's one element.
    for (size_t i = 0; i < dims.size(); ++i) flat = flat * dims[i] + (dims[i] == 1 ? 0 : index[lead + i]);
    return flat;
}

TEST_CASE("for_each_broadcast_pair visits every element once with both operands' indices") {
    using Shape = std::vector<int64_t>;
    struct Case {
        Shape a, b;
    };
    const Case cases[] = {
        {{2, 3}, {3}},    {{3}, {2, 3}},    {{4, 1, 5}, {3, 1}}, {{1, 4, 1}, {2, 1, 3}},
        {{}, {2, 2}},     {{}, {}},         {{2, 1}, {1, 1}},    {{0, 3}, {3}},
    };
    for (const Case& c : cases) {
        const Shape out = npu::broadcast_shape(c.a, c.b, "broadcasting error");
        std::vector<std::array<int64_t, 3>> seen;
        // Both stride lists are made against the same out, so one walk over it can drive both
        // operands. The callback keeps the triples in the order of the calls.
        npu::for_each_broadcast_pair(out, npu::broadcast_strides(c.a, out), npu::broadcast_strides(c.b, out),
                                     [&](int64_t n, int64_t ia, int64_t ib) { seen.push_back({n, ia, ib}); });
        // A plain product, not shape_count, which would expect one visit where a dimension of 0
        // allows none.
        int64_t total = 1;
        for (int64_t d : out) total *= d;
        // Must hold before the loop, which indexes seen up to total.
        REQUIRE(static_cast<int64_t>(seen.size()) == total);
        for (int64_t n = 0; n < total; ++n) {
            Shape index(out.size());
            // Unravels n with the last axis running fastest: 7 in {4, 3, 5} gives 2 with rest 1,
            // then 1 with rest 0, then 0. The counter is signed so that it can fall below 0 and
            // end the loop.
            for (int64_t rest = n, i = static_cast<int64_t>(out.size()) - 1; i >= 0; --i) {
                index[i] = rest % out[i];
                rest /= out[i];
            }
            // Finding n at position n proves the row-major order and, with the size check, that no
            // element is missed or repeated.
            CHECK(seen[n][0] == n);
            CHECK(seen[n][1] == read_at(c.a, index));
            CHECK(seen[n][2] == read_at(c.b, index));
        }
    }
}
