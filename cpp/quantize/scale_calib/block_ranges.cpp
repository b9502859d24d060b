/*
 * Computes the value ranges that block-wise multiply-accumulate passes through, for matrix
 * products, convolutions and depthwise convolutions, along with convolution output shapes and
 * paddings. The general convolution path checks its operands, sizes its tables from the extent and
 * block counts, and lets accumulate_blocks report each value list to a callback. The depthwise
 * path instead cuts the padded input into tiles and runs one shared loop that hands over each
 * output and then signals the end of the tile. Both paths hold no state between calls and depend
 * on the operand checks coming before any division by a unit or stride.
 */
#include "block_ranges.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::scale_calib {

// For a padded length of 7, a filter of 3 and a dilation of 2 the span is 5, and a stride of 2
// gives (7 - 5) / 2 + 1 = 2 outputs.
int64_t conv_out_extent(int64_t padded, int64_t filter, int64_t stride, int64_t dilation) {
    const int64_t span = (filter - 1) * dilation + 1;
    // Needed because integer division truncates towards zero: length 4 with span 5 and stride 2
    // would otherwise give -1 / 2 + 1 = 1, an output that does not exist.
    if (padded < span) return 0;
    return (padded - span) / stride + 1;
}

// Division rounded up, for a size of at least 0 and a unit of at least 1: 17 channels in units of
// 8 give 24 / 8 = 3 blocks, the last with one channel.
int64_t block_count(int64_t size, int64_t unit) { return (size + unit - 1) / unit; }

// The first step gives one list and each later step two. With 9 taps, 20 input channels and a row
// unit of 16 there are 9 * 2 = 18 steps, hence 35 lists.
int64_t lists_per_block(int64_t taps, int64_t in_c, const MacUnits& u) {
    return 2 * taps * block_count(in_c, u.row_unit) - 1;
}

namespace detail {

// The units are checked first, since block_count divides by them. Strides and dilations must be at
// least 1, while a padding of 0 is valid. Pointers are not examined, so the buffers must match the
// sizes given.
void check_mac_operands(int64_t batch, int64_t in_h, int64_t in_w, int64_t in_c, int64_t k_h, int64_t k_w,
                        int64_t out_c, const ConvGeometry& g, const MacUnits& u, const std::string& name) {
    if (u.row_unit < 1 || u.col_unit < 1)
        fail_value("[ERROR] the MAC-array units must be at least 1, not " + std::to_string(u.row_unit) + " rows and " +
                   std::to_string(u.col_unit) + " columns");
    for (int64_t d : {batch, in_h, in_w, in_c, k_h, k_w, out_c})
        if (d < 1) fail_value("[ERROR] " + name + " has an operand without elements");
    for (int64_t s : {g.stride_h, g.stride_w, g.dilation_h, g.dilation_w})
        if (s < 1) fail_value("[ERROR] " + name + " has a stride or dilation below 1");
    for (int64_t p : {g.pad_top, g.pad_bottom, g.pad_left, g.pad_right})
        if (p < 0) fail_value("[ERROR] " + name + " has a negative padding");
}

}  // namespace detail

template <class T>
Range accumulator_range(const MacOperands<T>& x, const ConvGeometry& g, const MacUnits& u, const std::string& name) {
    Range all;
    // Only the overall range matters here, so the list's place is ignored and each range is merged
    // into `all`.
    accumulate_blocks(x, g, u, name, [&](const ListIndex&, const Range& r) { all.add(r); });
    return all;
}

template <class T>
PositionRanges accumulator_lists(const MacOperands<T>& x, const ConvGeometry& g, const MacUnits& u,
                                 const std::string& name) {
    // Must come before the extents and block counts below, which divide by the strides and units.
    detail::check_mac_operands(x.batch, x.in_h, x.in_w, x.in_c, x.k_h, x.k_w, x.out_c, g, u, name);
    PositionRanges out;
    const int64_t out_h = conv_out_extent(x.in_h + g.pad_top + g.pad_bottom, x.k_h, g.stride_h, g.dilation_h);
    const int64_t out_w = conv_out_extent(x.in_w + g.pad_left + g.pad_right, x.k_w, g.stride_w, g.dilation_w);
    const int64_t lists = lists_per_block(x.k_h * x.k_w, x.in_c, u), col_blocks = block_count(x.out_c, u.col_unit);
    out.positions = out_h * out_w;
    out.per_position = checked_mul(checked_mul(x.batch, col_blocks), lists);
    const size_t total = static_cast<size_t>(checked_mul(out.positions, out.per_position));
    // Sized in full beforehand, because the callback writes by computed index and so does not
    // depend on the order in which lists arrive.
    out.min.assign(total, 0.0);
    out.max.assign(total, 0.0);
    accumulate_blocks(x, g, u, name, [&](const ListIndex& at, const Range& r) {
        // With 2 batch rows, 3 column blocks and 5 lists, per_position is 30; position 1, batch 1,
        // column block 2, list 4 lands at 30 + (1 * 3 + 2) * 5 + 4 = 59. This layout must agree
        // with per_position above.
        const size_t k = static_cast<size_t>(at.position * out.per_position + (at.batch * col_blocks + at.col_block) * lists + at.list);
        out.min[k] = r.min;
        out.max[k] = r.max;
    });
    return out;
}

// The template bodies live in this source file, so another element type needs its own
// instantiation here to link.
template Range accumulator_range<float>(const MacOperands<float>&, const ConvGeometry&, const MacUnits&, const std::string&);
template Range accumulator_range<double>(const MacOperands<double>&, const ConvGeometry&, const MacUnits&, const std::string&);
template PositionRanges accumulator_lists<float>(const MacOperands<float>&, const ConvGeometry&, const MacUnits&,
                                                 const std::string&);
template PositionRanges accumulator_lists<double>(const MacOperands<double>&, const ConvGeometry&, const MacUnits&,
                                                  const std::string&);

template <class T>
BlockLists matmul_block_products(const T* input, int64_t rows, int64_t k, const T* weight, int64_t n, const double* bias,
                                 const MacUnits& u, int64_t row_blocks, int64_t col_blocks) {
    if (u.row_unit < 1 || u.col_unit < 1) fail_value("[ERROR] the MAC-array units must be at least 1");
    BlockLists out(static_cast<size_t>(rows));
    for (int64_t b = 0; b < rows; ++b) {
        // A negative block count is clamped to 0, as its conversion to size_t would ask for a huge
        // size.
        out[static_cast<size_t>(b)].resize(static_cast<size_t>(std::max<int64_t>(row_blocks, 0)));
        for (int64_t r = 0; r < row_blocks; ++r) {
            // Both ends are clipped to the matrix: with k = 20 and a unit of 16, block 1 covers
            // rows 16 to 19 and block 2 is empty. An empty row block gives zeros, whereas an empty
            // column block gives a list without values.
            const int64_t r0 = std::min(k, r * u.row_unit), r1 = std::min(k, r0 + u.row_unit);
            auto& row = out[static_cast<size_t>(b)][static_cast<size_t>(r)];
            for (int64_t c = 0; c < col_blocks; ++c) {
                const int64_t c0 = std::min(n, c * u.col_unit), c1 = std::min(n, c0 + u.col_unit);
                // Products are summed in T, so float operands round as floats; only the finished
                // block is widened to double, and the bias is added in double.
                std::vector<T> product(static_cast<size_t>(c1 - c0), T(0));
                for (int64_t ci = r0; ci < r1; ++ci)
                    for (int64_t co = c0; co < c1; ++co)
                        product[static_cast<size_t>(co - c0)] += input[b * k + ci] * weight[ci * n + co];
                std::vector<double> values(product.begin(), product.end());
                // The bias goes into row block 0 alone, so that summing the row blocks counts it
                // once.
                if (bias && r == 0)
                    for (int64_t co = c0; co < c1; ++co) values[static_cast<size_t>(co - c0)] += bias[co];
                row.push_back(std::move(values));
            }
        }
    }
    return out;
}

template BlockLists matmul_block_products<float>(const float*, int64_t, int64_t, const float*, int64_t, const double*,
                                                 const MacUnits&, int64_t, int64_t);
template BlockLists matmul_block_products<double>(const double*, int64_t, int64_t, const double*, int64_t,
                                                  const double*, const MacUnits&, int64_t, int64_t);

// Blocks {1, 2} and {-3, 4} append the minima 1, -3, -2 and the maxima 2, 4, 6: the first block,
// the second alone, then the running sum {-2, 6}. Existing contents of `mins` and `maxs` are kept.
void accumulation_ranges(const std::vector<const std::vector<double>*>& blocks, std::vector<double>& mins,
                         std::vector<double>& maxs) {
    std::vector<double> sum;
    for (size_t r = 0; r < blocks.size(); ++r) {
        const std::vector<double>& x = *blocks[r];
        if (x.empty()) fail_value("zero-size array to reduction operation minimum which has no identity");
        Range alone;
        for (double v : x) alone.add(v);
        // A NaN anywhere in the block makes both ends NaN, rather than leaving the range of the
        // remaining values.
        mins.push_back(alone.nan ? std::nan("") : alone.min);
        maxs.push_back(alone.nan ? std::nan("") : alone.max);
        if (r == 0) {
            // Block 0 is itself the first running sum, so it adds one pair and the loop moves on.
            sum = x;
            continue;
        }
        if (x.size() != sum.size())
            fail_value("operands could not be broadcast together with shapes (" + std::to_string(x.size()) + ",) (" +
                       std::to_string(sum.size()) + ",)");
        Range running;
        // Updates the running sum in place and feeds the new value to the range in the same step;
        // `sum` must carry over to the next block.
        for (size_t k = 0; k < x.size(); ++k) running.add(sum[k] += x[k]);
        mins.push_back(running.nan ? std::nan("") : running.min);
        maxs.push_back(running.nan ? std::nan("") : running.max);
    }
}

// ---- depthwise tiling ----

// Convolves every unit of the padded input (height unit by height unit, width units
// within) with the dilated filter and no further padding: `value(v)` for each output in
// [batch, rows, cols, channel x multiplier] order, then `done(unit)`.
template <class T, class Value, class Done>
void each_depthwise_unit(const DepthwiseOperands<T>& x, const ConvGeometry& g, const Tiling& th, const Tiling& tw,
                         Value value, Done done) {
    const int64_t padded_h = x.in_h + g.pad_top + g.pad_bottom, padded_w = x.in_w + g.pad_left + g.pad_right;
    for (int64_t hu = 0; hu < th.loop_num; ++hu) {
        // Units start `in_stride_unit` apart, which may be less than their length, so neighbouring
        // units can share input rows.
        const int64_t h0 = hu * th.in_stride_unit;
        // The last unit has its own length, and the cut at the padded edge keeps a unit from
        // reading past it. A remainder shorter than the filter span gives 0 rows.
        const int64_t h_len = std::min(hu == th.loop_num - 1 ? th.in_last : th.in_unit, padded_h - h0);
        const int64_t rows = std::max<int64_t>(0, conv_out_extent(h_len, x.k_h, g.stride_h, g.dilation_h));
        for (int64_t wu = 0; wu < tw.loop_num; ++wu) {
            const int64_t w0 = wu * tw.in_stride_unit;
            const int64_t w_len = std::min(wu == tw.loop_num - 1 ? tw.in_last : tw.in_unit, padded_w - w0);
            const int64_t cols = std::max<int64_t>(0, conv_out_extent(w_len, x.k_w, g.stride_w, g.dilation_w));
            for (int64_t b = 0; b < x.batch; ++b)
                for (int64_t r = 0; r < rows; ++r)
                    for (int64_t c = 0; c < cols; ++c)
                        for (int64_t ch = 0; ch < x.in_c; ++ch)
                            for (int64_t m = 0; m < x.multiplier; ++m) {
                                // Each output starts from its own bias value, output channel ch *
                                // multiplier + m: with a multiplier of 2, input channel 3 feeds
                                // outputs 6 and 7.
                                double sum = x.bias ? x.bias[ch * x.multiplier + m] : 0.0;
                                for (int64_t i = 0; i < x.k_h; ++i) {
                                    // Maps a tap back to the unpadded input. With h0 = 6, r = 1,
                                    // stride 2, i = 1, dilation 1 and a top padding of 1 the row
                                    // is 6 + 2 + 1 - 1 = 8.
                                    const int64_t ih = h0 + r * g.stride_h + i * g.dilation_h - g.pad_top;
                                    // Rows outside the input are zero padding and add nothing to
                                    // the sum, so they are skipped instead of being stored in a
                                    // padded copy.
                                    if (ih < 0 || ih >= x.in_h) continue;
                                    for (int64_t j = 0; j < x.k_w; ++j) {
                                        const int64_t iw = w0 + c * g.stride_w + j * g.dilation_w - g.pad_left;
                                        if (iw < 0 || iw >= x.in_w) continue;
                                        const double v = x.input[((b * x.in_h + ih) * x.in_w + iw) * x.in_c + ch];
                                        const double w = x.weight[((i * x.k_w + j) * x.in_c + ch) * x.multiplier + m];
                                        sum += v * w;
                                    }
                                }
                                value(sum);
                            }
            // Runs for every unit, even one without outputs, so callers can close a unit by this
            // call alone.
            done(DepthwiseUnit{hu, wu, rows, cols});
        }
    }
}

template <class T>
std::vector<Range> depthwise_unit_ranges(const DepthwiseOperands<T>& x, const ConvGeometry& g, const MacUnits& u,
                                         const std::string& name) {
    detail::check_mac_operands(x.batch, x.in_h, x.in_w, x.in_c, x.k_h, x.k_w, x.multiplier, g, u, name);
    const int64_t padded_h = x.in_h + g.pad_top + g.pad_bottom, padded_w = x.in_w + g.pad_left + g.pad_right;
    const int64_t span_h = (x.k_h - 1) * g.dilation_h + 1, span_w = (x.k_w - 1) * g.dilation_w + 1;
    // A unit must hold at least one stride of whole windows; wider width units are also
    // aligned to MAC_NUM outputs.
    auto check_unit = [&](int64_t unit, int64_t span, int64_t stride, const char* dim) {
        // unit - span + 1 is the number of window starts that fit: 16 rows and a span of 3 leave
        // 14, enough for any stride up to 14.
        if (unit - span + 1 < stride)
            fail_value("[ERROR] " + name + ": a MAC unit of " + std::to_string(unit) + " " + dim +
                       " cannot hold the filter extent " + std::to_string(span) + " with stride " + std::to_string(stride));
    };
    check_unit(u.row_unit, span_h, g.stride_h, "rows");
    check_unit(u.col_unit, span_w, g.stride_w, "columns");
    // Applies only when the width needs more than one unit. The usable starts are rounded down to
    // a multiple of MAC_NUM and then of the stride, and at least one stride must remain. A unit of
    // 8 with span 3 and stride 1 has 6 starts, which round down to 0 and are refused; a unit of 16
    // has 14, which round to 8.
    if (padded_w > u.col_unit && floor_div(ceil_div(u.col_unit - span_w + 1, g.stride_w) * g.stride_w, MAC_NUM) *
                                         MAC_NUM / g.stride_w * g.stride_w < g.stride_w)
        fail_value("[ERROR] " + name + ": a MAC unit of " + std::to_string(u.col_unit) +
                   " columns holds fewer than " + std::to_string(MAC_NUM) + " outputs of filter extent " +
                   std::to_string(span_w) + " with stride " + std::to_string(g.stride_w));
    // The tiling takes the dilated span, while the convolution loop takes the raw filter size and
    // applies the dilation itself.
    const Tiling th = ds_conv2d_params(u.row_unit, padded_h, span_h, g.stride_h, false);
    const Tiling tw = ds_conv2d_params(u.col_unit, padded_w, span_w, g.stride_w, true);
    std::vector<Range> out;
    Range unit;
    // The two callbacks share `unit`: the first widens it with each output, the second stores it
    // and resets it, without which the next unit would inherit this range.
    each_depthwise_unit(x, g, th, tw, [&](double v) { unit.add(v); }, [&](const DepthwiseUnit& done) {
        // Because units without outputs are dropped, an index into the result is not always a unit
        // number.
        if (done.rows > 0 && done.cols > 0) out.push_back(unit);
        unit = Range();
    });
    return out;
}

template <class T>
std::vector<DepthwiseUnitOutput> depthwise_unit_outputs(const DepthwiseOperands<T>& x, const ConvGeometry& g,
                                                        const Tiling& th, const Tiling& tw) {
    std::vector<DepthwiseUnitOutput> out;
    std::vector<double> values;
    // Units without outputs are kept here with an empty value list, unlike in
    // depthwise_unit_ranges, so there is one entry per height and width unit pair. The operands
    // are not checked, and the tilings must fit the same padded input.
    each_depthwise_unit(x, g, th, tw, [&](double v) { values.push_back(v); }, [&](const DepthwiseUnit& done) {
        out.push_back({done, std::move(values)});
        // A moved-from vector has unspecified contents, so it is cleared before the next unit
        // fills it.
        values.clear();
    });
    return out;
}

template std::vector<Range> depthwise_unit_ranges<float>(const DepthwiseOperands<float>&, const ConvGeometry&,
                                                         const MacUnits&, const std::string&);
template std::vector<Range> depthwise_unit_ranges<double>(const DepthwiseOperands<double>&, const ConvGeometry&,
                                                          const MacUnits&, const std::string&);
template std::vector<DepthwiseUnitOutput> depthwise_unit_outputs<float>(const DepthwiseOperands<float>&,
                                                                        const ConvGeometry&, const Tiling&, const Tiling&);
template std::vector<DepthwiseUnitOutput> depthwise_unit_outputs<double>(const DepthwiseOperands<double>&,
                                                                         const ConvGeometry&, const Tiling&,
                                                                         const Tiling&);

ConvInfo conv2d_info(const std::vector<int64_t>& data_shape, const std::vector<int64_t>& weight_shape,
                     const std::vector<int64_t>& strides, bool same, const std::vector<int64_t>& dilations,
                     bool depthwise) {
    auto at = [](const std::vector<int64_t>& v, size_t k) {
        if (k >= v.size()) fail_index("list index out of range");
        return v[k];
    };
    ConvInfo info;
    int64_t fh = at(weight_shape, 0), fw = at(weight_shape, 1);
    const int64_t out_c = depthwise ? checked_mul(at(weight_shape, 2), at(weight_shape, 3)) : at(weight_shape, 3);
    const int64_t dh = at(dilations, 1), dw = at(dilations, 2);
    // Widens the filter to its dilated extent: size 3 with dilation 2 becomes 1 * 2 + 3 = 5. The
    // output and padding formulas below rely on this.
    fh = (dh - 1) * (fh - 1) + fh;
    fw = (dw - 1) * (fw - 1) + fw;
    const int64_t batch = at(data_shape, 0), in_h = at(data_shape, 1), in_w = at(data_shape, 2);
    const int64_t sh = at(strides, 1), sw = at(strides, 2);
    if (sh == 0 || sw == 0) fail_zero_division("[ERROR] a convolution stride of 0");
    int64_t out_h, out_w;
    if (same) {
        out_h = ceil_div(in_h, sh);
        out_w = ceil_div(in_w, sw);
        // Padding needed for the last window to fit, never below 0: input 5, stride 3 and filter 1
        // give 2 outputs and 3 + 1 - 5 = -1, taken as 0.
        const int64_t along_h = std::max<int64_t>(0, (out_h - 1) * sh + fh - in_h);
        const int64_t along_w = std::max<int64_t>(0, (out_w - 1) * sw + fw - in_w);
        // An odd total puts the extra row or column at the bottom or right: input 8, filter 3 and
        // stride 2 need 3 * 2 + 3 - 8 = 1, so 0 on top and 1 below.
        info.pads = {floor_div(along_h, 2), along_h - floor_div(along_h, 2), floor_div(along_w, 2),
                     along_w - floor_div(along_w, 2)};
    } else {
        // Without padding `pads` stays all zero, and input 8 with filter 3 and stride 2 gives 6 /
        // 2 = 3 rows, against 4 with "SAME".
        out_h = ceil_div(in_h - fh + 1, sh);
        out_w = ceil_div(in_w - fw + 1, sw);
    }
    info.out_shape = {batch, out_h, out_w, out_c};
    return info;
}

}  // namespace npu::scale_calib
