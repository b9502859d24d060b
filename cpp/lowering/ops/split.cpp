// Splitting's plan: piece shapes and offsets, their values and their copies.
#include "split.hpp"

#include <string>

#include "ir/copy_plan.hpp"
#include "lowering/copy.hpp"
#include "operands.hpp"

namespace npu::lower::ops {

Shape piece_shape(const SplitCut& cut, size_t k) {
    Shape s = cut.data;
    s.at(cut.axis) = cut.sizes.at(k);
    return s;
}

int64_t piece_offset(const SplitCut& cut, size_t k) {
    int64_t at = 0;
    for (size_t i = 0; i < k; ++i) at = checked_add(at, shape_count(piece_shape(cut, i)));
    return at;
}

std::vector<std::vector<double>> split_values(const ir::Operator& op, const std::vector<double>& src,
                                              const SplitCut& cut) {
    const Shape& data = cut.data;
    const size_t k = cut.axis;
    const int64_t outer = product_of(data, 0, k), inner = product_of(data, k + 1, data.size());
    std::vector<std::vector<double>> pieces;
    int64_t first = 0;
    for (int64_t size : cut.sizes) {
        std::vector<double> out;
        for (int64_t o = 0; o < outer; ++o) {
            const int64_t from = (o * data[k] + first) * inner, count = size * inner;
            if (from + count > static_cast<int64_t>(src.size()))
                fail("[ERROR] " + op.name_ + " Split data holds fewer values than its shape counts");
            out.insert(out.end(), src.begin() + from, src.begin() + from + count);
        }
        pieces.push_back(std::move(out));
        first += size;
    }
    return pieces;
}

// A piece is [H, size, C] of the data's [H, W, C]: with C = 1 its H rows of `size`
// contiguous elements, W apart; otherwise H rows of `size` pixels of C elements.
void split_copies(CommandRun& run, ir::Operator& op, ir::Operator& data, const SplitCut& cut,
                  const std::vector<size_t>& pieces, const Settings& s) {
    const Shape& in = cut.data;
    const size_t k = cut.axis;
    const int64_t H = count_of(in, 0, k), W = in.at(k), C = count_of(in, k + 1, in.size());
    for (size_t p : pieces) {
        const int64_t size = cut.sizes.at(p);
        int64_t first = 0;
        for (size_t i = 0; i < p; ++i) first = checked_add(first, cut.sizes[i]);
        ir::copy_plan::Rows rows;
        ir::copy_plan::Block preferred;
        if (C == 1) {
            rows = {H, size, W, size};
            preferred = ir::copy_plan::row_block(rows);
        } else {
            rows = {H, checked_mul(C, size), checked_mul(C, W), checked_mul(C, size)};
            preferred.shape = {H, size, C};
            preferred.data_channel = C;
            preferred.data_width = W;
            preferred.out_channel = C;
            preferred.out_width = size;
        }
        const std::vector<ir::copy_plan::Block> blocks = ir::copy_plan::plan(rows, preferred);
        copy_blocks(run, blocks, input_address(data, checked_mul(checked_mul(first, C), ir::F16_BYTES)),
                    output_address(op, checked_mul(piece_offset(cut, p), ir::F16_BYTES)), s);
    }
}

}  // namespace npu::lower::ops
