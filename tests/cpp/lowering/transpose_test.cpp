// Transposes: the axis arithmetic every front end shares, and the Transpose commands of
// each form run from their words on the memory model, for every permutation up to rank 5;
// worked words composed by hand from the transpose field table (16-bit data: format bit 0).
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "ir/value_folds.hpp"
#include "lowering/transpose.hpp"
#include "memory_model.hpp"

using namespace npu;
using namespace npu::lower;
using lowering_test::iota_values;
using lowering_test::Memory;

namespace {

// Expected values come from the compile-time fold, not from the commands, so the two are checked
// against each other.
std::vector<double> permuted(const std::vector<double>& in, const Shape& shape, const Axes& perm) {
    return ir::transposed(ir::Bulk(in, shape), perm).doubles();
}

// The plan a front end takes for `perm` on `shape`: a transpose per batch in one command,
// else the H/W exchange; none for a permutation no form carries out.
std::optional<TransposePlan> plan_of(const Axes& perm, const Shape& shape) {
    // block_swap takes the output's shape, whereas hw_exchange below takes the input's. It fails
    // on the identity, so callers must not pass that permutation.
    const BlockSwap b = block_swap(perm, permuted_shape(shape, perm));
    // {0, 2, 3, 1} on {2, 16, 8, 8} gives batch 2, 16 rows and 64 columns. {1, 0, 2} on {4, 6, 3}
    // leaves 3 elements trailing each swapped pair, so it falls through to the exchange with
    // height 4, width 6 and channel 3.
    if (b.one_command()) return TransposePlan{b.batch, b.row, b.col, 1, false};
    if (const auto hw = hw_exchange(perm, shape)) return TransposePlan{hw->batch, hw->height, hw->width, hw->channel, true};
    return std::nullopt;
}

// The scratch starts 0x100000 bytes after the output; the largest tensor run at these addresses
// has 720 elements, 1440 bytes, so the two never meet.
constexpr int64_t IN = 0x30000000, OUT = 0x10000000, TMP = 0x10100000;

}  // namespace

TEST_CASE("axis lists: normalised, inverted, applied to a shape") {
    CHECK(*normalized_axes({-1, 1, 2, 0}, 4) == Axes{3, 1, 2, 0});
    // Four refusals follow: a repeated axis, a list shorter than the rank, an axis equal to the
    // rank, and a negative one below -3.
    CHECK_FALSE(normalized_axes({0, 0, 1}, 3));
    CHECK_FALSE(normalized_axes({0, 1}, 3));
    CHECK_FALSE(normalized_axes({0, 1, 3}, 3));
    CHECK_FALSE(normalized_axes({0, 1, -4}, 3));
    // The inverse puts i at position perm[i]: axis 2 stands at 1, axis 3 at 2 and axis 1 at 3,
    // which gives {0, 3, 1, 2}.
    CHECK(inverse_axes({0, 2, 3, 1}) == Axes{0, 3, 1, 2});
    CHECK(inverse_axes({0, 3, 1, 2}) == Axes{0, 2, 3, 1});
    CHECK(permuted_shape({2, 16, 8, 8}, {0, 2, 3, 1}) == Shape{2, 8, 8, 16});
}

TEST_CASE("a transposed value follows the axis list") {
    CHECK(permuted({1, 2, 3, 4, 5, 6}, {2, 3}, {1, 0}) == std::vector<double>{1, 4, 2, 5, 3, 6});
    const Shape shape{2, 3, 4};
    const std::vector<double> v = iota_values(24);
    const std::vector<double> out = permuted(v, shape, {2, 0, 1});  // out[k][i][j] = in[i][j][k]
    // The output has shape {4, 2, 3}, so its strides are 6, 3 and 1, against 12, 4 and 1 in the
    // input.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k) CHECK(out[static_cast<size_t>(k * 6 + i * 3 + j)] == v[static_cast<size_t>(i * 12 + j * 4 + k)]);
    // An empty shape still holds one value, while a length of 0, as in the next check, holds none.
    CHECK(permuted({7}, {}, {}) == std::vector<double>{7});
    CHECK(permuted({}, {2, 0, 3}, {2, 1, 0}).empty());
}

TEST_CASE("moves_no_data exactly when the elements keep their order") {
    for (const Shape& shape : {Shape{1, 3, 1, 2}, Shape{2, 1, 1, 3, 1}, Shape{1, 1, 1}}) {
        Axes perm(shape.size());
        std::iota(perm.begin(), perm.end(), 0);
        // The do-while form includes the identity, which has to count as moving nothing. The iota
        // values are distinct, so an equal result means that no element changed place.
        do {
            const std::vector<double> v = iota_values(count_at_least_one(shape));
            CHECK(moves_no_data(shape, perm) == (permuted(v, shape, perm) == v));
        } while (std::next_permutation(perm.begin(), perm.end()));
    }
}

TEST_CASE("block_swap: counts over the output, the kinds of a single descent") {
    struct Case {
        Axes perm;
        Shape in;
        BlockSwap::Kind kind;
        int64_t batch, row, col, trailing;
    };
    // A descent is a place where the next axis number is lower. Axes after it multiply into the
    // rows and axes before it into the columns: {1, 3, 0, 2} on {2, 3, 4, 5} has 2 * 4 = 8 rows
    // and 3 * 5 = 15 columns, but is Scattered as 1 and 3 are not neighbours. Two descents, as in
    // {2, 1, 0}, give None with zero counts.
    const Case cases[] = {
        {{0, 2, 3, 1}, {2, 16, 8, 8}, BlockSwap::Swap, 2, 16, 64, 1},
        {{0, 3, 1, 2}, {1, 8, 8, 16}, BlockSwap::Swap, 1, 64, 16, 1},
        {{2, 0, 1}, {4, 5, 6}, BlockSwap::Swap, 1, 20, 6, 1},
        {{1, 0, 2, 3}, {2, 3, 4, 5}, BlockSwap::Swap, 1, 2, 3, 20},  // something trails: no single command
        {{1, 3, 0, 2}, {2, 3, 4, 5}, BlockSwap::Scattered, 1, 8, 15, 1},
        {{2, 1, 0}, {4, 5, 6}, BlockSwap::None, 0, 0, 0, 1},
        {{1, 0, 3, 2}, {2, 3, 4, 5}, BlockSwap::None, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        CAPTURE(list_text(c.perm));
        const BlockSwap b = block_swap(c.perm, permuted_shape(c.in, c.perm));
        CHECK(b.kind == c.kind);
        CHECK(b.batch == c.batch);
        CHECK(b.row == c.row);
        CHECK(b.col == c.col);
        CHECK(b.trailing == c.trailing);
        CHECK(b.one_command() == (c.kind == BlockSwap::Swap && c.trailing == 1));
    }
    // The identity has no descent to swap around, and is an assertion failure instead of a None.
    CHECK_FAILS_WITH(block_swap({0, 1, 2}, {4, 5, 6}), ErrorKind::Assertion, "[BUG] Transpose error: [0, 1, 2]");
    CHECK(hw_exchange({1, 0, 2}, {4, 6, 3})->height == 4);
    CHECK(hw_exchange({0, 2, 1, 3}, {1, 5, 7, 2})->channel == 2);
    // With four axes the exchange needs a leading length of 1, and the check after it shows that a
    // three-axis {0, 2, 1} is not taken as one either.
    CHECK_FALSE(hw_exchange({0, 2, 1, 3}, {2, 5, 7, 2}));
    CHECK_FALSE(hw_exchange({0, 2, 1}, {1, 5, 7}));
}

TEST_CASE("every permutation to rank 5: the commands of each accepted form move the data as it permutes") {
    // Distinct lengths, and shapes with axes of length 1 (views) and a batch of 1 (the
    // (1, H, W, C) exchange); each accepted plan runs both exchange sequences.
    const Shape shapes[] = {{5}, {2, 3}, {2, 3, 4}, {3, 1, 4}, {2, 3, 4, 5}, {1, 3, 4, 5}, {2, 1, 3, 1},
                            {2, 3, 4, 5, 6}, {1, 2, 1, 3, 4}};
    int64_t views = 0, per_batch = 0, exchanges = 0, refused = 0;
    for (const Shape& shape : shapes) {
        const std::vector<double> v = iota_values(count_at_least_one(shape));
        Axes perm(shape.size());
        std::iota(perm.begin(), perm.end(), 0);
        // Testing before the first pass skips the identity, which block_swap would refuse; a shape
        // of rank 1 therefore runs nothing.
        while (std::next_permutation(perm.begin(), perm.end())) {
            CAPTURE(list_text(shape));
            CAPTURE(list_text(perm));
            const std::vector<double> expected = permuted(v, shape, perm);
            if (moves_no_data(shape, perm)) {
                CHECK(expected == v);
                ++views;
                continue;
            }
            const auto plan = plan_of(perm, shape);
            if (!plan) {
                ++refused;
                continue;
            }
            (plan->hw_exchange ? exchanges : per_batch) += 1;
            const Shape out_shape = permuted_shape(shape, perm);
            // The scratch is sized in bytes from the output's shape. The cell right after it must
            // still read -1 once the commands have run; for a plan that needs no scratch, that is
            // the cell at TMP itself.
            const int64_t tmp_bytes = transpose_tmp_size(*plan, out_shape);
            for (HwSequence sequence : {HwSequence::ThroughOutput, HwSequence::ThroughScratch}) {
                // The steps are built anew for each sequence, because `transposes` writes the
                // command addresses into them.
                std::vector<TransposeStep> steps = transpose_steps(*plan, sequence, IN, OUT, TMP);
                Memory m;
                m.write(IN, v);
                CommandRun run(0x200);
                transposes(run, steps, "t", Settings{});
                m.run(run);
                CHECK(m.read(OUT, static_cast<int64_t>(v.size())) == expected);
                // the scratch used lies inside what the plan asks for
                CHECK(m.read(TMP + tmp_bytes, 1) == std::vector<double>{-1.0});
                // Each step reads the whole tensor once at 2 bytes an element, so {2, 3, 4}
                // exchanged in two steps reads 2 * 24 * 2 = 96 bytes. Both read counters are
                // added, as the steps read from more than one address space.
                int64_t moved = 0;
                for (const TransposeStep& s : steps) moved += s.batch * s.total_row * s.total_col * 2;
                CHECK(run.traffic().read[0] + run.traffic().read[1] == moved);
            }
        }
    }
    // every kind of outcome was met, as often as the permutations of these shapes give it
    CHECK(views == 35);
    CHECK(per_batch == 39);
    CHECK(exchanges == 2);
    CHECK(refused == 242);
}

TEST_CASE("the H/W exchange: three commands through the output, or two through the scratch") {
    const TransposePlan hw{1, 4, 6, 3, true};  // (4, 6, 3) to (6, 4, 3)
    // The scratch holds one whole tensor, 6 * 4 * 3 elements of 2 bytes; a plan without the
    // exchange needs none.
    CHECK(transpose_tmp_size(hw, {6, 4, 3}) == 144);
    CHECK(transpose_tmp_size({2, 16, 64, 1, false}, {2, 8, 8, 16}) == 0);

    // First 4 rows of 6 * 3 = 18 turn (H, W, C) into (W, C, H) in the scratch, then 6 batches of 3
    // x 4 turn that into (W, H, C) in the output.
    std::vector<TransposeStep> two = transpose_steps(hw, HwSequence::ThroughScratch, 0x30000000, 0x10000200, 0x10000100);
    CommandRun run(0x100);
    transposes(run, two, "p", Settings{});
    REQUIRE(two.size() == 2);
    // A command takes 7 words, 28 bytes, so the addresses go up by 0x1C. The second word of each
    // command is the address right after it, in the last command too.
    CHECK((two[0].data_addr == 0x30000000 && two[0].out_addr == 0x10000100 && two[0].cmd_addr == 0x20000100));
    CHECK((two[0].batch == 1 && two[0].total_row == 4 && two[0].total_col == 18));
    CHECK((two[1].data_addr == 0x10000100 && two[1].out_addr == 0x10000200 && two[1].cmd_addr == 0x2000011C));
    CHECK((two[1].batch == 6 && two[1].total_row == 3 && two[1].total_col == 4));
    // op_type 67 with clr_cache; one 32 x 32 tile (loops 1/1); batch 1, last row 4, last column 18
    CHECK(std::vector<uint32_t>(run.stream().words().begin(), run.stream().words().begin() + 7) ==
          std::vector<uint32_t>{0x143, 0x2000011C, 0x30000000, 0x10000100, 0x00010001, 0x00010412, 0x00040012});
    // batch 6, 3 rows, 4 columns
    CHECK(std::vector<uint32_t>(run.stream().words().begin() + 7, run.stream().words().end()) ==
          std::vector<uint32_t>{0x143, 0x20000138, 0x10000100, 0x10000200, 0x00010001, 0x00060304, 0x00030004});

    // The data goes input, output, scratch, output: 24 x 8 gives (C, H, W), 8 batches of 4 x 6
    // give (C, W, H), and 8 x 24 gives (W, H, C). An odd number of steps is what makes the result
    // end in the output.
    std::vector<TransposeStep> three = transpose_steps({1, 4, 6, 8, true}, HwSequence::ThroughOutput, 0x10000800,
                                                       0x10000000, 0x10000400);
    CommandRun longer(0x100);
    transposes(longer, three, "t", Settings{});
    REQUIRE(three.size() == 3);
    CHECK((three[0].batch == 1 && three[0].total_row == 24 && three[0].total_col == 8));
    CHECK((three[1].batch == 8 && three[1].total_row == 4 && three[1].total_col == 6));
    CHECK((three[2].batch == 1 && three[2].total_row == 8 && three[2].total_col == 24));
    CHECK((three[1].data_addr == 0x10000000 && three[1].out_addr == 0x10000400));
    CHECK((three[2].data_addr == 0x10000400 && three[2].out_addr == 0x10000000));
    CHECK((three[0].cmd_addr == 0x20000100 && three[1].cmd_addr == 0x2000011C && three[2].cmd_addr == 0x20000138));
    CHECK(longer.next_cmd_addr() == 0x20000154);
}

TEST_CASE("transposes: a step past the command's 65535 rows or columns is refused, nothing written") {
    // The first step through the output takes height times width as its rows, 256 * 256 = 65536,
    // one too many. The addresses can be 0 since the refusal comes before a word is written.
    std::vector<TransposeStep> steps = transpose_steps({1, 256, 256, 3, true}, HwSequence::ThroughOutput, 0, 0, 0);
    CommandRun run(0);
    CHECK_FAILS_WITH(transposes(run, steps, "big", Settings{}), ErrorKind::Assertion,
                     "[ERROR] big Transpose of 65536 x 3 elements exceeds the transpose command's limit of 65535 "
                     "rows and columns");
    CHECK(run.stream().size() == 0);
    // The step itself, 2 rows by 3 columns, is within the limits, so the negative start address
    // alone causes this failure.
    CommandRun unplaced(-1);
    std::vector<TransposeStep> one = {{0x10000000, 0x10000100, 1, 2, 3}};
    CHECK_FAILS_WITH(transposes(unplaced, one, "t", Settings{}), ErrorKind::Assertion,
                     "[ERROR] gen_op_cmd Transpose: cmd_addr -1 is negative");
}
