// The block accumulation loop of block_ranges.hpp (a template over the visitor).
#pragma once

#include <algorithm>
#include <vector>

#include "common/errors.hpp"

namespace npu::scale_calib {

namespace detail {

void check_mac_operands(int64_t batch, int64_t in_h, int64_t in_w, int64_t in_c, int64_t k_h, int64_t k_w,
                        int64_t out_c, const ConvGeometry& g, const MacUnits& u, const std::string& name);

// The partial product of one row block [r0, r1) of a kernel tap at one output position:
// out[co] = the sum, in T and over the block's input channels in ascending order, of
// pixel[ci] * tap[ci][co], a zero input skipped. The columns are summed a chunk at a time,
// the chunk's sums held in registers across the block: each sum takes the same additions
// in the same order as when the block is added row by row, and the tap's rows are read
// once, in order.
template <class T>
void block_product(const T* pixel, const T* tap, int64_t r0, int64_t r1, int64_t oc, T* out) {
    constexpr int64_t CHUNK = 16;
    int64_t co0 = 0;
    for (; co0 + CHUNK <= oc; co0 += CHUNK) {
        T sum[CHUNK] = {};
        for (int64_t ci = r0; ci < r1; ++ci) {
            const T v = pixel[ci];
            if (v == T(0)) continue;
            const T* w = tap + ci * oc + co0;
            for (int64_t l = 0; l < CHUNK; ++l) sum[l] += v * w[l];
        }
        std::copy(sum, sum + CHUNK, out + co0);
    }
    for (; co0 < oc; ++co0) {
        T sum = T(0);
        for (int64_t ci = r0; ci < r1; ++ci)
            if (pixel[ci] != T(0)) sum += pixel[ci] * tap[ci * oc + co0];
        out[co0] = sum;
    }
}

}  // namespace detail

template <class T, class Visit>
void accumulate_blocks(const MacOperands<T>& x, const ConvGeometry& g, const MacUnits& u, const std::string& name,
                       Visit&& visit) {
    detail::check_mac_operands(x.batch, x.in_h, x.in_w, x.in_c, x.k_h, x.k_w, x.out_c, g, u, name);
    const int64_t out_h = conv_out_extent(x.in_h + g.pad_top + g.pad_bottom, x.k_h, g.stride_h, g.dilation_h);
    const int64_t out_w = conv_out_extent(x.in_w + g.pad_left + g.pad_right, x.k_w, g.stride_w, g.dilation_w);
    const int64_t row_blocks = block_count(x.in_c, u.row_unit), col_blocks = block_count(x.out_c, u.col_unit);
    const int64_t oc = x.out_c;
    std::vector<T> product(static_cast<size_t>(oc));
    std::vector<double> block(static_cast<size_t>(oc)), acc(static_cast<size_t>(oc));
    ListIndex at{0, 0, 0, 0};
    // The range of values [c0, c1) of a row of doubles.
    auto range_of_cols = [](const std::vector<double>& v, int64_t c0, int64_t c1) {
        Range r;
        for (int64_t k = c0; k < c1; ++k) r.add(v[static_cast<size_t>(k)]);
        return r;
    };
    for (int64_t oh = 0; oh < out_h; ++oh)
        for (int64_t ow = 0; ow < out_w; ++ow) {
            at.position = oh * out_w + ow;
            for (int64_t b = 0; b < x.batch; ++b) {
                at.batch = b;
                int64_t step = 0;
                for (int64_t i = 0; i < x.k_h; ++i) {
                    const int64_t ih = oh * g.stride_h + i * g.dilation_h - g.pad_top;
                    for (int64_t j = 0; j < x.k_w; ++j) {
                        const int64_t iw = ow * g.stride_w + j * g.dilation_w - g.pad_left;
                        const bool inside = ih >= 0 && ih < x.in_h && iw >= 0 && iw < x.in_w;
                        const T* pixel = inside ? x.input + ((b * x.in_h + ih) * x.in_w + iw) * x.in_c : nullptr;
                        const T* tap = x.weight + (i * x.k_w + j) * x.in_c * oc;
                        for (int64_t r = 0; r < row_blocks; ++r, ++step) {
                            T* p = product.data();
                            double *bl = block.data(), *ac = acc.data();
                            if (pixel)
                                detail::block_product(pixel, tap, r * u.row_unit, std::min(x.in_c, (r + 1) * u.row_unit),
                                                      oc, p);
                            else
                                std::fill(p, p + oc, T(0));
                            for (int64_t co = 0; co < oc; ++co) bl[co] = static_cast<double>(p[co]);
                            if (step == 0 && x.bias)
                                for (int64_t co = 0; co < oc; ++co) bl[co] += x.bias[co];
                            if (step == 0) std::copy(bl, bl + oc, ac);
                            else
                                for (int64_t co = 0; co < oc; ++co) ac[co] += bl[co];
                            for (int64_t c = 0; c < col_blocks; ++c) {
                                const int64_t c0 = c * u.col_unit, c1 = std::min(oc, c0 + u.col_unit);
                                at.col_block = c;
                                at.list = step == 0 ? 0 : 2 * step - 1;
                                visit(at, range_of_cols(block, c0, c1));
                                if (step > 0) {
                                    at.list = 2 * step;
                                    visit(at, range_of_cols(acc, c0, c1));
                                }
                            }
                        }
                    }
                }
            }
        }
}

}  // namespace npu::scale_calib
