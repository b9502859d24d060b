// The softmax family's arithmetic: rows, the chain's shapes, each row's command of the
// row-sum, division and maximum steps, and the fused step's scratch layout, with the
// refusal of inputs that have no row to normalise.
#include <vector>

#include "firstgen/ops/softmax_plans.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::softmax;

// Each step's plan is a list of commands, one per row, and a command holds a source byte offset, a
// source count, a destination byte offset, a destination count and a flag. All axes but the last
// fold into rows, so [2, 3, 10] gives 2 * 3 = 6 rows of 10.
TEST_CASE("the chain over [2, 3, 10]: shapes, six sums of ten, six divisions") {
    const ChainShapes s = chain_shapes({2, 3, 10}, "sm");
    CHECK(s.softmax == Dims{2, 3, 10});
    CHECK(s.sum == Dims{6});
    CHECK(s.mcu == Dims{6});
    CHECK(s.div == Dims{2, 3, 10});
    CHECK(s.mcu2 == Dims{2, 3, 10});
    constexpr int64_t F = 4;
    const Rows rows = rows_of({2, 3, 10}, "sm");
    CHECK((rows.count == 6 && rows.length == 10));

    // Each sum reads ten numbers of 4 bytes, so sources advance by 40, and writes one number, so
    // destinations advance by 4: row 5 reads at 1200 and writes at 84.
    const std::vector<RowCommand> sums = row_sums(rows, 1000, 64, F);
    REQUIRE(sums.size() == 6);
    for (int64_t i = 0; i < 6; ++i) {
        CAPTURE(i);
        CHECK(sums[static_cast<size_t>(i)] == RowCommand{1000 + 40 * i, 10, 64 + 4 * i, 1, true});
    }
    // A division writes a whole row, so both offsets advance by 40. Unlike the sums, its first
    // command carries a false flag.
    const std::vector<RowCommand> divs = row_divisions(rows, 1000, 2000, F);
    REQUIRE(divs.size() == 6);
    for (int64_t i = 0; i < 6; ++i) {
        CAPTURE(i);
        CHECK(divs[static_cast<size_t>(i)] == RowCommand{1000 + 40 * i, 10, 2000 + 40 * i, 10, i > 0});
    }
    // one row, and rows of one element
    CHECK(chain_shapes({7}, "sm").sum == Dims{1});
    // With one element per row at 2 bytes, source and destination advance alike, and the fourth
    // row sits at 3 * 2 = 6 in both.
    CHECK(row_sums(rows_of({4, 1}, "sm"), 0, 0, 2).back() == RowCommand{6, 1, 6, 1, true});
}

TEST_CASE("a softmax without elements or without an axis is refused, naming the node") {
    // A zero is refused wherever it stands, in the last axis (no row length) or in a leading one
    // (no rows).
    for (const Dims& empty : {Dims{0, 5}, Dims{2, 0}, Dims{3, 0, 4}})
        CHECK_FAILS_WITH(rows_of(empty, "head/softmax"), ErrorKind::Assertion,
                         "[ERROR] head/softmax Softmax input of shape " + dims_text(empty) + " has no elements");
    CHECK_FAILS_WITH(chain_shapes({}, "s"), ErrorKind::Assertion, "[ERROR] s Softmax input is a scalar");
    // The axis -1 is valid here, so the empty shape alone causes the refusal.
    CHECK_FAILS_WITH(fused_layout({0, 5}, -1, 0, 0, 2, "l"), ErrorKind::Assertion, "[ERROR] l Softmax input of shape [0, 5]");
}

TEST_CASE("the maximum step: one maximum per row, only the first with the caller's flag") {
    // Rows of seven 2-byte numbers are 14 bytes apart: the third reads at 100 + 28 = 128 and
    // writes at 500 + 4 = 504. The false passed in reaches the first command only.
    const std::vector<RowCommand> m = row_maxima(rows_of({3, 7}, "x"), 100, 500, 2, false);
    REQUIRE(m.size() == 3);
    CHECK(m[0] == RowCommand{100, 7, 500, 1, false});
    CHECK(m[2] == RowCommand{128, 7, 504, 1, true});
    CHECK(row_maxima(rows_of({7}, "x"), 0, 0, 2, true).size() == 1);
}

TEST_CASE("the fused step over [2, 3, 10] at F 4: shifted rows, exponentials, means, 720 bytes") {
    // The scratch starts at 100 and one full copy of x takes 60 * 4 = 240 bytes. The shifted rows
    // therefore fill 100 to 340, the exponentials 340 to 580, and the means start at 580. The
    // total of 720 equals three such copies, though six means take just 24 bytes.
    const FusedLayout l = fused_layout({2, 3, 10}, -1, 4000, 100, 4, "log(Contain Softmax)");
    REQUIRE(l.shifts.size() == 6);
    for (int64_t i = 0; i < 6; ++i) {
        CAPTURE(i);
        CHECK(l.shifts[static_cast<size_t>(i)] == RowCommand{4000 + 40 * i, 10, 100 + 40 * i, 10, true});
    }
    CHECK(l.elements == 60);
    CHECK(l.exp_in == 100);
    CHECK(l.exp_out == 340);
    CHECK(l.mean_in == 340);
    CHECK(l.mean_out == 580);
    CHECK((l.mean_in_rows == 60 && l.mean_in_cols == 1 && l.mean_out_rows == 6 && l.mean_out_cols == 1));
    CHECK(l.common_size == 720);
    CHECK(l.priv_attr == std::array<int64_t, 4>{2, 100, 580, 100});
    // a one-dimensional x: one row, axis 0
    const FusedLayout one = fused_layout({5}, -1, 0, 0, 2, "l");
    CHECK(one.shifts.size() == 1);
    CHECK((one.mean_in_rows == 5 && one.mean_out_rows == 1));
    CHECK(one.priv_attr[0] == 0);
    // only the last axis
    CHECK(fused_axis(1, 2, "l") == 1);
    // For rank 2, 0 and -2 both name the first axis, so the negative form is refused like the
    // positive one.
    for (int64_t axis : {0, -2})
        CHECK_FAILS_WITH(fused_axis(axis, 2, "l"), ErrorKind::Assertion, "[ERROR] l Cannot support custom the axis of softmax");
}
