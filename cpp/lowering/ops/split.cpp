// Splitting's plan: piece shapes and offsets, their values and their copies.
#include "split.hpp"

#include <string>

#include "ir/copy_plan.hpp"
#include "ir/value_folds.hpp"
#include "lowering/copy.hpp"
#include "lowering/stream_keys.hpp"
#include "operands.hpp"

namespace npu::lower::ops {

Shape piece_shape(const SplitCut& cut, size_t k) {
    Shape s = cut.data;
    s.at(cut.axis) = cut.sizes.at(k);
    return s;
}

int64_t piece_offset(const SplitCut& cut, size_t k) {
    int64_t at = 0;
    // Whole element counts add up, not axis sizes: data [2, 6, 3] with sizes [2, 4] has 12
    // elements in piece 0, so piece 1 starts at 12.
    for (size_t i = 0; i < k; ++i) at = checked_add(at, count_at_least_one(piece_shape(cut, i)));
    return at;
}

std::vector<ir::Bulk> split_values(const ir::Operator& op, const ir::Bulk& src, const SplitCut& cut) {
    if (src.count() < element_product(cut.data, 0, cut.data.size()))
        fail("[ERROR] " + op.name_ + " Split data holds fewer values than its shape counts");
    const Shape strides = strides_of(cut.data);
    std::vector<ir::Bulk> pieces;
    int64_t first = 0;
    for (size_t k = 0; k < cut.sizes.size(); ++k) {
        const Shape piece = piece_shape(cut, k);
        const int64_t n = element_product(piece, 0, piece.size());
        // An empty piece still gets an entry, so the result's index stays the piece's index. The
        // others walk the strides of the whole data: for data [2, 6] and sizes [2, 4], piece 1
        // starts at element 2 with its rows 6 apart.
        pieces.push_back(n == 0 ? ir::strided(src, {0}, {1}, 0)
                                : ir::strided(src, piece, strides, checked_mul(first, strides.at(cut.axis))).reshaped({n}));
        first = checked_add(first, cut.sizes[k]);
    }
    return pieces;
}

// A piece is [H, size, C] of the data's [H, W, C]: with C = 1 its H rows of `size`
// contiguous elements, W apart; otherwise H rows of `size` pixels of C elements.
void split_copies(CommandRun& run, ir::Operator& op, ir::Operator& data, const SplitCut& cut,
                  const std::vector<size_t>& pieces, const Settings& s) {
    const Shape& in = cut.data;
    const size_t k = cut.axis;
    const int64_t H = count_at_least_one(in, 0, k), W = in.at(k), C = count_at_least_one(in, k + 1, in.size());
    for (size_t p : pieces) {
        const int64_t size = cut.sizes.at(p);
        int64_t first = 0;
        // Summed afresh for each piece, so `pieces` may name a subset in any order.
        for (size_t i = 0; i < p; ++i) first = checked_add(first, cut.sizes[i]);
        ir::copy_plan::Rows rows;
        ir::copy_plan::Block preferred;
        if (C == 1) {
            rows = {H, size, W, size};
            preferred = ir::copy_plan::row_block(rows);
        } else {
            // Counted in elements: for data [2, 6, 3] cut on axis 1, a piece of size 4 is 2 rows
            // of 12, 18 apart in the data and 12 apart in the buffer. The block below gives its
            // widths in pixels instead.
            rows = {H, checked_mul(C, size), checked_mul(C, W), checked_mul(C, size)};
            preferred.shape = {H, size, C};
            preferred.data_channel = C;
            preferred.data_width = W;
            preferred.out_channel = C;
            preferred.out_width = size;
        }
        const std::vector<ir::copy_plan::Block> blocks = ir::copy_plan::plan(rows, preferred);
        // The source offset moves along the first row only, the output offset past whole pieces:
        // piece 1 of sizes [2, 4] in [2, 6, 3] reads from element 6 and writes from element 12.
        copy_blocks(run, blocks, operand_address(op, data, checked_mul(checked_mul(first, C), ir::F16_BYTES)),
                    output_address(op, checked_mul(piece_offset(cut, p), ir::F16_BYTES)), s);
    }
}

}  // namespace npu::lower::ops
