// The rearrangement arithmetic: the form of a Transpose (and the copies that carry it out,
// compared with the permuted elements), the copies of a Tile and of a Gather, and the
// space-batch shapes.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "firstgen/ops/rearrange_plans.hpp"
#include "ir/value_folds.hpp"
#include "lowering/transpose.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;

namespace {

// Runs `copies` over the elements 0, 1, ... of `in_shape`; the output as they leave it.
std::vector<int64_t> copied(const Dims& in_shape, const std::vector<ChunkCopy>& copies, int64_t out_count) {
    int64_t count = 1;
    for (int64_t d : in_shape) count *= d;
    // The output starts at -1, a value no input element has since they count from 0, so a target
    // that no copy writes shows up when the result is compared.
    std::vector<int64_t> in(static_cast<size_t>(count)), out(static_cast<size_t>(out_count), -1);
    std::iota(in.begin(), in.end(), 0);
    // Bounds-checked access makes a copy that runs past either buffer throw, instead of reading or
    // writing stray memory.
    for (const ChunkCopy& c : copies)
        for (int64_t e = 0; e < c.length; ++e) out.at(static_cast<size_t>(c.target + e)) = in.at(static_cast<size_t>(c.source + e));
    return out;
}

// Gives the expected result for copied(): the same numbering 0, 1, ... goes through
// ir::transposed, so a value in the output is the flat source index of the element that landed
// there.
std::vector<int64_t> permuted(const Dims& shape, const Dims& perm) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    std::vector<int64_t> in(static_cast<size_t>(count));
    std::iota(in.begin(), in.end(), 0);
    const ir::Bulk moved = ir::transposed(ir::Bulk(std::move(in), shape), perm);
    const ir::Values<int64_t>& out = std::get<ir::Values<int64_t>>(moved.data());
    return std::vector<int64_t>(out.data(), out.data() + out.size());
}

}  // namespace

// The forms are tried with the last argument false, where moving only axes of extent 1 needs no
// work, and with it true, where the data must still be produced in its own place.
TEST_CASE("Transpose forms") {
    // six copies of 8: 0->0, 8->16, 16->32, 24->8, 32->24, 40->40
    TransposeForm f = transpose_form({2, 3, 8}, {1, 0, 2}, false);
    REQUIRE(f.kind == TransposeForm::Copies);
    // A copy lists source, target and length in elements. Source 8 is element (0,1,0) of [2, 3,
    // 8]; it lands at (1,0,0) of [3, 2, 8], which is 1*2*8 = 16.
    CHECK(f.copies == std::vector<ChunkCopy>{{0, 0, 8}, {8, 16, 8}, {16, 32, 8}, {24, 8, 8}, {32, 24, 8}, {40, 40, 8}});
    f = transpose_form({2, 3, 4, 5}, {2, 0, 1, 3}, false);
    REQUIRE(f.kind == TransposeForm::Copies);
    // Only the last axis stays in place, so a chunk is its 5 elements and 2*3*4 = 24 of them move.
    CHECK(f.copies.size() == 24);
    CHECK(f.copies[0].length == 5);
    CHECK(copied({2, 3, 4, 5}, f.copies, 120) == permuted({2, 3, 4, 5}, {2, 0, 1, 3}));
    CHECK(transpose_form({3, 4, 5}, {1, 0, 2}, false).copies.size() == 12);
    // small chunks in many copies, two descents, and blocks that are no runs: the MCU's general form
    for (const auto& [shape, perm] : std::vector<std::pair<Dims, Dims>>{
             {{20, 30, 2}, {1, 0, 2}}, {{3, 4, 5}, {2, 1, 0}}, {{2, 3, 4, 5, 6}, {1, 3, 0, 2, 4}}}) {
        CAPTURE(dims_text(perm));
        f = transpose_form(shape, perm, false);
        CHECK(f.kind == TransposeForm::Mcu);
        // Four zeros stand for the general form; the batched form below has 1 first, then the
        // batch and the two exchanged extents.
        CHECK(f.mcu_attrs == std::array<int64_t, 4>{0, 0, 0, 0});
    }
    // the batched two-dimension form when nothing trails the exchange
    f = transpose_form({1, 5, 6}, {0, 2, 1}, false);
    CHECK((f.kind == TransposeForm::Mcu && f.mcu_attrs == std::array<int64_t, 4>{1, 1, 5, 6}));
    CHECK(transpose_form({3, 4, 1}, {1, 0, 2}, false).mcu_attrs == std::array<int64_t, 4>{1, 1, 3, 4});
    // only axes of extent 1 move: a view, unless the operator is a graph output
    CHECK(transpose_form({4, 1, 7}, {0, 2, 1}, false).kind == TransposeForm::NoMove);
    // The leading 2 and 1 fold into a batch of 2, and the exchanged extents 4 and 1 are still
    // passed on although no element changes its order.
    CHECK(transpose_form({2, 1, 4, 1}, {0, 1, 3, 2}, true).mcu_attrs == std::array<int64_t, 4>{1, 2, 4, 1});
    f = transpose_form({2, 3}, {0, 1}, true);
    CHECK((f.kind == TransposeForm::Copies && f.copies == std::vector<ChunkCopy>{{0, 0, 6}}));
    CHECK_FAILS_WITH(transpose_shape({2, 3}, {0, 0}, "t"), ErrorKind::Assertion,
                     "[ERROR] t Transpose permutation [0, 0] does not name each axis of [2, 3] once");
}

// Starting from the sorted permutation lets next_permutation reach all 24 orders of the four axes.
// A continue in a do-while jumps to the condition, so skipping a form that is not copies still
// advances.
TEST_CASE("every block exchange the copies carry out moves the elements as the permutation does") {
    const Dims shape{2, 3, 2, 11};
    Dims perm{0, 1, 2, 3};
    do {
        const TransposeForm f = transpose_form(shape, perm, true);
        if (f.kind != TransposeForm::Copies) continue;
        CAPTURE(dims_text(perm));
        // 132 is the element count, 2*3*2*11.
        CHECK(copied(shape, f.copies, 132) == permuted(shape, perm));
    } while (std::next_permutation(perm.begin(), perm.end()));
}

TEST_CASE("Tile and Gather copies") {
    // Along axis 1 a row of 3 is written twice before the next row starts; along axis 0 the whole
    // block of 6 repeats three times.
    CHECK(tile_copies({2, 3}, 1, 2) == std::vector<ChunkCopy>{{0, 0, 3}, {0, 3, 3}, {3, 6, 3}, {3, 9, 3}});
    CHECK(tile_copies({2, 3}, 0, 3) == std::vector<ChunkCopy>{{0, 0, 6}, {0, 6, 6}, {0, 12, 6}});
    // The multiples arrive as doubles. The result is the one axis whose multiple is not 1, or -1
    // when nothing is repeated.
    CHECK(tiled_axis({1, 3.0}, "t") == 1);
    CHECK(tiled_axis({1, 1}, "t") == -1);
    CHECK_FAILS_WITH(tiled_axis({2, 3}, "t"), ErrorKind::Assertion, "[ERROR] t Tile only supports one dim tiling");
    CHECK(tile_shape({2, 5}, {1, 3}, "t") == Dims{2, 15});
    // A slice is the 3 elements behind axis 0, so index 4 reads from 4*3 = 12; a repeated index
    // copies the same slice again.
    CHECK(gather_copies({5, 3}, {4, 0, 4}, "g") == std::vector<ChunkCopy>{{12, 0, 3}, {0, 3, 3}, {12, 6, 3}});
    // A fractional index is cut towards zero, 1.7 to 1, and with no trailing axes a slice is one
    // element.
    CHECK(gather_copies({5}, {2, 1.7}, "g") == std::vector<ChunkCopy>{{2, 0, 1}, {1, 1, 1}});
    // Valid indices are 0 to 4; -1 is refused rather than counted from the end.
    for (double bad : {5.0, -1.0})
        CHECK_FAILS_WITH(gather_copies({5, 3}, {0, bad}, "g"), ErrorKind::Assertion,
                         "[ERROR] g Gather index " + std::to_string(static_cast<int64_t>(bad)) +
                             " is outside the 5 slices of its params [5, 3]");
}

TEST_CASE("space-batch shapes") {
    // Each padded extent is divided by its block, (10+2+2)/2 = 7, and the batch grows by the
    // blocks' product, 1*2*2 = 4. The next check undoes it: 4/4 = 1 and 7*2-2-2 = 10.
    CHECK(space_to_batch_shape({1, 10, 10, 3}, {2, 2}, {2, 2, 2, 2}, "s") == Dims{4, 7, 7, 3});
    CHECK(batch_to_space_shape({4, 7, 7, 3}, {2, 2}, {2, 2, 2, 2}, "b") == Dims{1, 10, 10, 3});
    CHECK(space_to_batch_shape({1, 8, 3}, {2}, {0, 0}, "s") == Dims{2, 4, 3});
    // Two block sizes need two spatial dimensions besides the batch, hence three.
    CHECK_FAILS_WITH(space_to_batch_shape({1, 8}, {2, 2}, {0, 0, 0, 0}, "s"), ErrorKind::Assertion,
                     "[ERROR] s SpaceToBatchND data [1, 8] has fewer than 3 dimensions");
    CHECK_FAILS_WITH(batch_to_space_shape({4, 8, 3}, {0}, {0, 0}, "b"), ErrorKind::Assertion, "block 0 must be at least 1");
    // what TensorFlow's shape rules refuse: the crops taking all the blocks give and more,
    // amounts below 0, a padded extent of no whole number of blocks, a batch the blocks'
    // product does not divide
    CHECK(batch_to_space_shape({4, 4, 4, 8}, {2, 2}, {0, 8, 0, 0}, "b") == Dims{1, 0, 8, 8});
    CHECK_FAILS_WITH(batch_to_space_shape({4, 4, 4, 8}, {2, 2}, {0, 1769472, 0, 0}, "b"), ErrorKind::Assertion,
                     "[ERROR] b BatchToSpaceND crops [[0, 1769472], [0, 0]] take 1769472 from dimension 1 of 8 (4 of "
                     "its data [4, 4, 4, 8] times the block 2), leaving a negative size");
    // Neither 5 nor 4 alone exceeds the 4*2 = 8 available; it is their sum that is refused.
    CHECK_FAILS_WITH(batch_to_space_shape({4, 4, 4, 8}, {2, 2}, {0, 0, 5, 4}, "b"), ErrorKind::Assertion,
                     "take 9 from dimension 2 of 8");
    CHECK_FAILS_WITH(batch_to_space_shape({4, 4, 4, 8}, {2, 2}, {0, 0, -1, 0}, "b"), ErrorKind::Assertion,
                     "[ERROR] b BatchToSpaceND crops [[0, 0], [-1, 0]] must not be negative");
    CHECK_FAILS_WITH(batch_to_space_shape({6, 4, 4, 8}, {2, 2}, {0, 0, 0, 0}, "b"), ErrorKind::Assertion,
                     "[ERROR] b BatchToSpaceND batch 6 of its data [6, 4, 4, 8] does not divide by the blocks' product 4");
    // 8-2 = 6 would still be a whole number of blocks, so this refusal rests on the sign alone.
    CHECK_FAILS_WITH(space_to_batch_shape({1, 8, 8, 3}, {2, 2}, {0, -2, 0, 0}, "s"), ErrorKind::Assertion,
                     "[ERROR] s SpaceToBatchND paddings [[0, -2], [0, 0]] must not be negative");
    CHECK_FAILS_WITH(space_to_batch_shape({1, 8, 9, 3}, {2, 2}, {0, 0, 0, 0}, "s"), ErrorKind::Assertion,
                     "[ERROR] s SpaceToBatchND dimension 2 of [1, 8, 9, 3], padded by its paddings [[0, 0], [0, 0]] "
                     "to 9, is no whole number of blocks of 2");
}
