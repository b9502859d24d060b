/*
 * Works out output shapes and copy lists for operators that rearrange data, without touching the
 * data itself. The shape functions check their arguments and report bad ones through refuse with
 * the node's name; the copy functions then describe the move as ChunkCopy entries, whose offsets
 * and lengths count elements, not bytes. transpose_form does not check its permutation, so it
 * relies on one that transpose_shape has accepted. In the same way tile_copies expects an axis
 * that tiled_axis really found. Nothing is kept between calls.
 */
#include "rearrange_plans.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "lowering/transpose.hpp"
#include "slice_plans.hpp"

namespace npu::firstgen {
namespace {

Dims tail_of(const Dims& dims, size_t from) {
    // A start at or past the end gives an empty list, so a caller may ask for the axes behind the
    // last one.
    return from >= dims.size() ? Dims{} : Dims(dims.begin() + static_cast<long>(from), dims.end());
}
Dims head_of(const Dims& dims, size_t count) {
    return Dims(dims.begin(), dims.begin() + static_cast<long>(std::min(count, dims.size())));
}

// A space-batch operator's amounts as TensorFlow writes them: before and after per block.
std::string pairs_text(const Dims& amounts) {
    std::string s = "[";
    // The loop steps over whole pairs: {1, 2, 0, 3} becomes "[[1, 2], [0, 3]]".
    for (size_t i = 0; i + 1 < amounts.size(); i += 2)
        s += (i ? ", [" : "[") + std::to_string(amounts[i]) + ", " + std::to_string(amounts[i + 1]) + "]";
    return s + "]";
}

// The extents a space-batch operator rearranges: one per block, behind the batch.
void check_blocks(const Dims& in_shape, const Dims& blocks, const Dims& amounts, const std::string& node,
                  const char* type) {
    // This comes first because both shape functions index in_shape[i + 1] for each block and
    // in_shape[0] for the batch without a further bounds check.
    if (in_shape.size() < blocks.size() + 1)
        refuse(node, std::string(type) + " data " + dims_text(in_shape) + " has fewer than " +
                         std::to_string(blocks.size() + 1) + " dimensions");
    if (amounts.size() != 2 * blocks.size()) refuse(node, std::string(type) + " needs two amounts per block");
    // Blocks are divisors later, as is their product, so zero must be stopped here.
    for (int64_t b : blocks)
        if (b <= 0) refuse(node, std::string(type) + " block " + std::to_string(b) + " must be at least 1");
    const char* what = std::string(type) == "SpaceToBatchND" ? "paddings" : "crops";
    for (int64_t a : amounts)
        if (a < 0) refuse(node, std::string(type) + " " + what + " " + pairs_text(amounts) + " must not be negative");
}

}  // namespace

Dims transpose_shape(const Dims& in_shape, const Dims& perm, const std::string& node) {
    const std::optional<lower::Axes> axes = lower::normalized_axes(perm, in_shape.size());
    // Comparing with perm itself also refuses a list that normalizing would alter, so later code
    // can use the entries directly as input positions.
    if (!axes || *axes != perm)
        refuse(node, "Transpose permutation " + dims_text(perm) + " does not name each axis of " +
                         dims_text(in_shape) + " once");
    return lower::permuted_shape(in_shape, perm);
}

TransposeForm transpose_form(const Dims& in_shape, const Dims& perm, bool graph_output) {
    TransposeForm form;
    if (!graph_output && lower::moves_no_data(in_shape, perm)) {
        form.kind = TransposeForm::NoMove;
        return form;
    }
    bool identity = true;
    // Only the literal order 0, 1, 2, ... counts as identity. A graph output whose permutation
    // merely shifts axes of extent 1 fails this test and goes on to the block swap below.
    for (size_t i = 0; i < perm.size(); ++i) identity = identity && perm[i] == static_cast<int64_t>(i);
    if (identity) {
        form.kind = TransposeForm::Copies;
        form.copies = {ChunkCopy{0, 0, count_at_least_one(in_shape)}};
        return form;
    }
    const Dims out = lower::permuted_shape(in_shape, perm);
    const lower::BlockSwap swap = lower::block_swap(perm, out);
    if (swap.kind != lower::BlockSwap::Swap) return form;  // the general form
    // With single elements to move, kind keeps its default Mcu and only the attributes change;
    // leaving them at zero would select the general form.
    if (swap.trailing == 1) {
        form.mcu_attrs = {1, swap.batch, swap.row, swap.col};
        return form;
    }
    const int64_t chunk = swap.trailing;
    const int64_t copies = checked_mul(checked_mul(swap.row, swap.col), swap.batch);
    // Many tiny copies are left to the general form. A chunk of 8 with row 10, col 11 and batch 1
    // would need 110 copies and returns here; exactly 100 copies, or a chunk of 10, still become
    // chunk copies.
    if (chunk < 10 && copies > 100) return form;
    const int64_t per_batch = checked_mul(checked_mul(swap.row, swap.col), chunk);
    form.kind = TransposeForm::Copies;
    // The input is read as batch x row x col x chunk and written as batch x col x row x chunk,
    // with sources ascending. For batch 1, row 2, col 3 and chunk 4, the piece at j = 1, k = 0
    // moves from element 12 to element 4, and the one at j = 0, k = 1 from 4 to 8.
    for (int64_t i = 0; i < swap.batch; ++i)
        for (int64_t j = 0; j < swap.row; ++j)
            for (int64_t k = 0; k < swap.col; ++k)
                form.copies.push_back(ChunkCopy{i * per_batch + j * swap.col * chunk + k * chunk,
                                                i * per_batch + j * chunk + k * swap.row * chunk, chunk});
    return form;
}

int64_t tiled_axis(const std::vector<double>& multiples, const std::string& node) {
    int64_t axis = -1, tiled = 0;
    // Multiples of 1 or less are not counted, so the result is -1 when nothing repeats: {1, 3, 1}
    // gives 1, {1, 1} gives -1, and {2, 3} is refused.
    for (size_t i = 0; i < multiples.size(); ++i)
        if (multiples[i] > 1) {
            if (axis < 0) axis = static_cast<int64_t>(i);
            ++tiled;
        }
    if (tiled >= 2) refuse(node, "Tile only supports one dim tiling");
    return axis;
}

Dims tile_shape(const Dims& in_shape, const Dims& multiples, const std::string& node) {
    Dims out = in_shape;
    for (size_t i = 0; i < out.size(); ++i) {
        // The at() call throws if there are fewer multiples than axes, which keeps the plain index
        // below in range. A multiple of 0 is allowed and leaves an extent of 0.
        if (multiples.at(i) < 0) refuse(node, "Tile multiples " + dims_text(multiples) + " must not be negative");
        out[i] = checked_mul(out[i], multiples[i]);
    }
    return out;
}

std::vector<ChunkCopy> tile_copies(const Dims& in_shape, int64_t axis, int64_t count) {
    // The axis must be a real position: the -1 of tiled_axis would turn into a huge unsigned
    // number here.
    const size_t a = static_cast<size_t>(axis);
    const int64_t block = count_at_least_one(tail_of(in_shape, a)), outer = count_at_least_one(head_of(in_shape, a));
    std::vector<ChunkCopy> copies;
    // For shape [2, 3], axis 1 and count 2, block is 3 and outer is 2, so the copies go 0 to 0, 0
    // to 3, 3 to 6 and 3 to 9. Targets rise without gaps because j runs inside i.
    for (int64_t i = 0; i < outer; ++i)
        for (int64_t j = 0; j < count; ++j)
            copies.push_back(ChunkCopy{i * block, (i * count + j) * block, block});
    return copies;
}

std::vector<ChunkCopy> gather_copies(const Dims& params_shape, const std::vector<double>& indices,
                                     const std::string& node) {
    if (params_shape.empty()) refuse(node, "Gather params must have at least one dimension");
    const int64_t slice = count_at_least_one(tail_of(params_shape, 1)), slices = params_shape[0];
    std::vector<ChunkCopy> copies;
    for (double v : indices) {
        // Truncation goes toward zero before the range test, so 2.9 selects slice 2 and -0.5
        // selects slice 0, while -1 is refused.
        const double index = std::trunc(v);
        if (!(index >= 0 && index < static_cast<double>(slices)))
            refuse(node, "Gather index " + std::to_string(static_cast<int64_t>(index)) + " is outside the " +
                             std::to_string(slices) + " slices of its params " + dims_text(params_shape));
        const int64_t at = static_cast<int64_t>(index);
        // The number of copies made so far is the output position, so a repeated index is simply
        // copied again. With params [4, 5] and indices {2, 0}, five elements go from 10 to 0, then
        // five from 0 to 5.
        copies.push_back(ChunkCopy{at * slice, static_cast<int64_t>(copies.size()) * slice, slice});
    }
    return copies;
}

Dims space_to_batch_shape(const Dims& in_shape, const Dims& blocks, const Dims& amounts, const std::string& node) {
    check_blocks(in_shape, blocks, amounts, node, "SpaceToBatchND");
    Dims out = in_shape;
    int64_t factor = 1;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Block i belongs to axis i + 1, since axis 0 is the batch; axes behind the blocks keep
        // their extents. Data [1, 4, 6, 3] with blocks [2, 2] and paddings [[0, 0], [1, 1]] pads
        // to 4 and 8 and gives [4, 2, 4, 3].
        const int64_t padded = checked_add(checked_add(in_shape[i + 1], amounts[2 * i]), amounts[2 * i + 1]);
        // TensorFlow's shape rule: each padded extent is whole blocks
        if (padded % blocks[i] != 0)
            refuse(node, "SpaceToBatchND dimension " + std::to_string(i + 1) + " of " + dims_text(in_shape) +
                             ", padded by its paddings " + pairs_text(amounts) + " to " + std::to_string(padded) +
                             ", is no whole number of blocks of " + std::to_string(blocks[i]));
        out[i + 1] = padded / blocks[i];
        factor = checked_mul(factor, blocks[i]);
    }
    out[0] = checked_mul(in_shape[0], factor);
    return out;
}

Dims batch_to_space_shape(const Dims& in_shape, const Dims& blocks, const Dims& amounts, const std::string& node) {
    check_blocks(in_shape, blocks, amounts, node, "BatchToSpaceND");
    Dims out = in_shape;
    int64_t factor = 1;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Extents grow before the crops come off: [4, 2, 4, 3] with blocks [2, 2] and crops [[0,
        // 0], [1, 1]] becomes 4 and 8 - 2 = 6, giving [1, 4, 6, 3]. Crops that take the whole
        // extent are accepted and leave 0.
        const int64_t whole = checked_mul(in_shape[i + 1], blocks[i]);
        const int64_t cropped = checked_add(amounts[2 * i], amounts[2 * i + 1]);
        // TensorFlow's shape rule: the crops take no more than the blocks give
        if (cropped > whole)
            refuse(node, "BatchToSpaceND crops " + pairs_text(amounts) + " take " + std::to_string(cropped) +
                             " from dimension " + std::to_string(i + 1) + " of " + std::to_string(whole) + " (" +
                             std::to_string(in_shape[i + 1]) + " of its data " + dims_text(in_shape) +
                             " times the block " + std::to_string(blocks[i]) + "), leaving a negative size");
        out[i + 1] = whole - cropped;
        factor = checked_mul(factor, blocks[i]);
    }
    // The factor is at least 1 because check_blocks has refused smaller blocks, so the remainder
    // is defined.
    if (in_shape[0] % factor != 0)
        refuse(node, "BatchToSpaceND batch " + std::to_string(in_shape[0]) + " of its data " + dims_text(in_shape) +
                         " does not divide by the blocks' product " + std::to_string(factor));
    out[0] = in_shape[0] / factor;
    return out;
}

}  // namespace npu::firstgen
