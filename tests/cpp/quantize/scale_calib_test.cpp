// Scale rule, block-wise MAC-array accumulation, depthwise tiling and scale associations.
#include <algorithm>
#include <cmath>
#include <vector>

#include "quantize/scale_calib/block_ranges.hpp"
#include "quantize/scale_calib/scale_rules.hpp"
#include "quantize/scale_calib/scale_tuning.hpp"
#include "test_support.hpp"

using namespace npu::scale_calib;

TEST_CASE("scale rule: the absolute maximum maps to the format's largest integer, zero to the step of [-1, 1]") {
    CHECK(scale_of(127, DataFormat::Int8) == 1.0);
    CHECK(scale_of(32767, DataFormat::Int16) == 1.0);
    CHECK(scale_of(0.5, DataFormat::Int8) == 0.5 / 127);
    // A zero maximum would give a scale of 0, so it is treated as a maximum of 1.
    CHECK(scale_of(0, DataFormat::Int8) == 1.0 / 127);
    CHECK(scale_of(0, DataFormat::Int16) == 1.0 / 32767);
    DataFormat f;
    // The call must come first: f has no value until format_named writes it, and && reads it only
    // after the call has returned true. The inner parentheses are needed because doctest's CHECK
    // cannot take apart an expression with &&.
    CHECK((format_named("int8", f) && f == DataFormat::Int8));
    CHECK_FALSE(format_named("fp16", f));
}

TEST_CASE("ranges: extremes of a buffer, NaN remembered, faults named") {
    const std::vector<float> v{-3.0f, 2.0f, 0.5f};
    const Range r = range_of(v.data(), v.size());
    CHECK(r.min == -3.0);
    // The absolute maximum comes from the minimum here: |-3| exceeds 2.
    CHECK(r.abs_max() == 3.0);
    // The NaN follows an ordinary value, so the range has to carry it along until checked_abs_max
    // reports it; plain comparisons with NaN are false and would lose it.
    const std::vector<double> n{1.0, std::nan("")};
    CHECK_FAILS_WITH(checked_abs_max(range_of(n.data(), n.size()), "the output of y"), npu::ErrorKind::Value,
                     "[ERROR] the output of y is not a number");
    // A Range that no value was added to has no extremes, and this is an error rather than a
    // maximum of 0.
    CHECK_FAILS_WITH(checked_abs_max(Range{}, "weight w"), npu::ErrorKind::Value, "weight w has no value");
    CHECK(sample_count(12, 4, "f.csv") == 3);
    // 10 values leave a remainder of 2 after two samples of 4. An empty file has no remainder, so
    // it needs the check of its own below.
    CHECK_FAILS_WITH(sample_count(10, 4, "f.csv"), npu::ErrorKind::Value, "10 values do not make whole samples of 4");
    CHECK_FAILS_WITH(sample_count(0, 4, "f.csv"), npu::ErrorKind::Value, "holds no sample");
}

namespace {

// Dividing by 2^32 brings a 32-bit draw into [0, 1), so lo can occur and hi cannot. The tests give
// Lcg fixed seeds, which makes their operands the same on each run.
double uniform(Lcg& rng, double lo, double hi) { return lo + (hi - lo) * (rng.next() / 4294967296.0); }

// Every partial sum by definition: per position, batch row and output channel, the block
// products of each (tap, row block) in accumulation order and their running sums.
struct Direct {
    std::vector<double> values;  // every block product and running sum
    std::vector<double> outputs; // the last running sums: the convolution's output
};

// Serves as the reference for accumulator_lists and accumulator_range. Outputs are appended by
// position, then batch row, then channel, so the output of channel co is at (pos * batch + b) *
// out_c + co; the convolution test relies on this order. Input is indexed as batch, height, width,
// channel and weight as kernel row, kernel column, input channel, output channel.
Direct direct(const MacOperands<double>& x, const ConvGeometry& g, const MacUnits& u) {
    Direct d;
    const int64_t oh_n = conv_out_extent(x.in_h + g.pad_top + g.pad_bottom, x.k_h, g.stride_h, g.dilation_h);
    const int64_t ow_n = conv_out_extent(x.in_w + g.pad_left + g.pad_right, x.k_w, g.stride_w, g.dilation_w);
    for (int64_t oh = 0; oh < oh_n; ++oh)
        for (int64_t ow = 0; ow < ow_n; ++ow)
            for (int64_t b = 0; b < x.batch; ++b)
                for (int64_t co = 0; co < x.out_c; ++co) {
                    double acc = x.bias ? x.bias[co] : 0.0;
                    bool first = true;
                    for (int64_t i = 0; i < x.k_h; ++i)
                        for (int64_t j = 0; j < x.k_w; ++j)
                            for (int64_t r0 = 0; r0 < x.in_c; r0 += u.row_unit) {
                                // The bias enters through the first block product only; adding it
                                // to later blocks as well would count it more than once in the
                                // running sum.
                                double block = first && x.bias ? x.bias[co] : 0.0;
                                for (int64_t ci = r0; ci < std::min(x.in_c, r0 + u.row_unit); ++ci) {
                                    const int64_t ih = oh * g.stride_h + i * g.dilation_h - g.pad_top;
                                    const int64_t iw = ow * g.stride_w + j * g.dilation_w - g.pad_left;
                                    // A tap that falls on the padding adds nothing, but its block
                                    // is still recorded, as 0 or as the bare bias. The number of
                                    // partial sums is thus the same at the border as in the
                                    // middle.
                                    if (ih < 0 || iw < 0 || ih >= x.in_h || iw >= x.in_w) continue;
                                    block += x.input[((b * x.in_h + ih) * x.in_w + iw) * x.in_c + ci] *
                                             x.weight[((i * x.k_w + j) * x.in_c + ci) * x.out_c + co];
                                }
                                d.values.push_back(block);
                                // The first block is also the first running sum and is recorded
                                // once, so n blocks yield 2n - 1 values. It replaces acc instead
                                // of being added, because both already contain the bias.
                                acc = first ? block : acc + block;
                                if (!first) d.values.push_back(acc);
                                first = false;
                            }
                    d.outputs.push_back(acc);
                }
    return d;
}

}  // namespace

TEST_CASE("matrix multiply: block products of row blocks and their running sums") {
    // [1, 2, 3] x [[1, 0], [1, 1], [1, -1]] + [10, 20], row unit 2, column unit 2
    const std::vector<double> in{1, 2, 3}, w{1, 0, 1, 1, 1, -1}, bias{10, 20};
    MacOperands<double> x;
    // The operands are raw pointers into the vectors above, which must outlive x. The height,
    // width and kernel extents keep their defaults, so the multiply runs as a convolution with a
    // single position.
    x.input = in.data(), x.batch = 1, x.in_c = 3, x.weight = w.data(), x.out_c = 2, x.bias = bias.data();
    const PositionRanges p = accumulator_lists(x, ConvGeometry{}, MacUnits{2, 2}, "mm");
    CHECK(p.positions == 1);
    // Rows 1 and 2 form the first block: 10 + 1 + 2 = 13 and 20 + 0 + 2 = 22. Row 3 alone gives 3
    // and -3, and the running sums are 16 and 19. Each list spans both columns, hence the minima
    // 13, -3, 16 and the maxima 22, 3, 19.
    CHECK(p.min == std::vector<double>{13, -3, 16});
    CHECK(p.max == std::vector<double>{22, 3, 19});
    // a column unit of 1: two column blocks, each with its own three lists
    const PositionRanges q = accumulator_lists(x, ConvGeometry{}, MacUnits{2, 1}, "mm");
    CHECK(q.min == std::vector<double>{13, 3, 16, 22, -3, 19});
    // Each list now holds one value, so its minimum and maximum coincide.
    CHECK(q.max == q.min);
}

TEST_CASE("convolution: the accumulator runs across the kernel taps") {
    // input [5, 7] along the width, taps 2 and 3, bias 10: 20, then 21 alone, then 41
    const std::vector<double> in{5, 7}, w{2, 3}, bias{10};
    MacOperands<double> x;
    x.input = in.data(), x.batch = 1, x.in_h = 1, x.in_w = 2, x.in_c = 1;
    x.weight = w.data(), x.k_h = 1, x.k_w = 2, x.out_c = 1, x.bias = bias.data();
    // The row unit of 2 could hold both products, but a block never spans two taps: each tap has
    // one channel and makes a block of its own.
    const PositionRanges p = accumulator_lists(x, ConvGeometry{}, MacUnits{2, 2}, "conv");
    CHECK(p.positions == 1);
    CHECK(p.min == std::vector<double>{20, 21, 41});
    // The overall range covers the block products as well as the running sums; the largest here is
    // the final sum 41.
    CHECK(accumulator_range(x, ConvGeometry{}, MacUnits{2, 2}, "conv").max == 41);
}

TEST_CASE("convolution: every partial sum lies in the simulated lists, which end in the output") {
    Lcg rng(7);
    struct Case {
        int64_t batch, h, w, c, kh, kw, oc, sh, sw, dh, dw, pt, pb, pl, pr, ru, cu;
    };
    // The channel counts are chosen to leave partial blocks: 5 input channels by a row unit of 2
    // make blocks of 2, 2 and 1, and 7 outputs by a column unit of 4 make 4 and 3. The second case
    // combines stride, dilation and unequal padding, and the last has the column unit of 1 that
    // the check per channel below needs.
    for (const Case& k : {Case{1, 5, 6, 5, 3, 3, 4, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3},
                          Case{2, 7, 4, 3, 2, 3, 5, 2, 1, 1, 2, 0, 1, 2, 0, 4, 2},
                          Case{1, 4, 4, 9, 1, 1, 7, 1, 1, 1, 1, 0, 0, 0, 0, 4, 4},
                          Case{1, 6, 6, 4, 3, 3, 2, 1, 1, 2, 2, 2, 2, 2, 2, 3, 1}}) {
        std::vector<double> in(static_cast<size_t>(k.batch * k.h * k.w * k.c)), w(static_cast<size_t>(k.kh * k.kw * k.c * k.oc)),
            bias(static_cast<size_t>(k.oc));
        for (double& v : in) v = uniform(rng, -1, 1);
        for (double& v : w) v = uniform(rng, -1, 1);
        for (double& v : bias) v = uniform(rng, -1, 1);
        MacOperands<double> x;
        x.input = in.data(), x.batch = k.batch, x.in_h = k.h, x.in_w = k.w, x.in_c = k.c;
        x.weight = w.data(), x.k_h = k.kh, x.k_w = k.kw, x.out_c = k.oc, x.bias = bias.data();
        const ConvGeometry g{k.sh, k.sw, k.dh, k.dw, k.pt, k.pb, k.pl, k.pr};
        const MacUnits u{k.ru, k.cu};
        // The same geometry and units go to both computations, so a difference can only come from
        // how the partial sums are formed.
        const Direct d = direct(x, g, u);
        const Range all = accumulator_range(x, g, u, "conv");
        const Range dr = range_of(d.values.data(), d.values.size());
        // Approximate comparison leaves room for rounding, since the simulated sums may be added
        // in another order than the reference.
        CHECK(all.min == doctest::Approx(dr.min));
        CHECK(all.max == doctest::Approx(dr.max));
        const PositionRanges p = accumulator_lists(x, g, u, "conv");
        // Each position holds its lists by batch row, then column block, then accumulation step.
        CHECK(p.per_position == k.batch * block_count(k.oc, k.cu) * lists_per_block(k.kh * k.kw, k.c, u));
        // the last list of a position's single-channel column blocks is that channel's output
        if (k.cu == 1) {
            // In the last case 9 taps of two row blocks (3 channels and 1) make 18 block products
            // and 17 further running sums, 35 lists for each channel.
            const int64_t lists = lists_per_block(k.kh * k.kw, k.c, u);
            for (int64_t pos = 0; pos < p.positions; ++pos)
                for (int64_t b = 0; b < k.batch; ++b)
                    for (int64_t co = 0; co < k.oc; ++co) {
                        // With one channel per column block, b * oc + co is the block's index, and
                        // lists - 1 selects its final running sum. In the last case channel 1 of
                        // position 0 ends at 35 + 34 = 69, the last of that position's 70 lists.
                        const size_t at = static_cast<size_t>(pos * p.per_position + (b * k.oc + co) * lists + lists - 1);
                        const double expected = d.outputs[static_cast<size_t>((pos * k.batch + b) * k.oc + co)];
                        // A list of a single-channel block holds one value, so checking the
                        // minimum checks the value itself.
                        CHECK(p.min[at] == doctest::Approx(expected));
                    }
        }
    }
}

TEST_CASE("convolution operands that cannot run are refused, naming the operator") {
    const std::vector<double> one{1};
    MacOperands<double> x;
    x.input = one.data(), x.batch = 1, x.in_c = 1, x.weight = one.data(), x.out_c = 1;
    // A row unit of 0 would never advance through the input channels, so it has to be refused
    // before any block is formed.
    CHECK_FAILS_WITH(accumulator_range(x, ConvGeometry{}, MacUnits{0, 2}, "c"), npu::ErrorKind::Value, "MAC-array units");
    CHECK_FAILS_WITH(accumulator_range(x, ConvGeometry{0, 1, 1, 1, 0, 0, 0, 0}, MacUnits{2, 2}, "c"),
                     npu::ErrorKind::Value, "[ERROR] c has a stride or dilation below 1");
}

TEST_CASE("depthwise tiling records") {
    struct Case {
        int64_t in_unit, length, filter, stride;
        bool width;
        Tiling t;
    };
    // A unit advances by its size less filter - stride, so neighbours overlap by that much: length
    // 10 in units of 6 with filter 3 steps by 4, and two units give 4 outputs each. In the width
    // cases that need several units the step is cut to a multiple of 8: from 32 it becomes 24 and
    // the unit 26, and four steps leave 4 of the 100 columns for 2 outputs. A length of 20 fits
    // one unit of 32 and is not cut.
    for (const Case& c : {Case{6, 10, 3, 1, false, {6, 6, 4, 4, 4, 4, 2}}, Case{16, 31, 3, 1, false, {16, 3, 14, 14, 1, 14, 3}},
                          Case{32, 100, 3, 1, true, {26, 4, 24, 24, 2, 24, 5}}, Case{32, 100, 3, 2, true, {26, 4, 24, 12, 1, 12, 5}},
                          Case{16, 58, 5, 2, false, {16, 10, 12, 6, 3, 6, 5}}, Case{32, 20, 3, 1, true, {32, 20, 30, 30, 18, 30, 1}},
                          Case{12, 20, 3, 1, true, {10, 4, 8, 8, 2, 8, 3}}, Case{8, 13, 7, 1, false, {8, 3, 2, 2, -3, 2, 6}}}) {
        const Tiling t = ds_conv2d_params(c.in_unit, c.length, c.filter, c.stride, c.width);
        // The records are compared as vectors, in the field order of the table above.
        CHECK(std::vector<int64_t>{t.in_unit, t.in_last, t.in_stride_unit, t.out_unit, t.out_last, t.out_stride_unit, t.loop_num} ==
              std::vector<int64_t>{c.t.in_unit, c.t.in_last, c.t.in_stride_unit, c.t.out_unit, c.t.out_last, c.t.out_stride_unit,
                                   c.t.loop_num});
    }
    // A unit of 2 under filter 3 at stride 1 would advance by 2 - 2 = 0, and the unit count is a
    // division by that step.
    CHECK_FAILS_WITH(ds_conv2d_params(2, 10, 3, 1, false), npu::ErrorKind::ZeroDivision, "division");
}

namespace {

// The whole depthwise output over the padded input, computed directly.
std::vector<double> depthwise_direct(const DepthwiseOperands<double>& x, const ConvGeometry& g, int64_t& oh_n, int64_t& ow_n) {
    // Both extents are handed back to the caller through the reference parameters.
    oh_n = conv_out_extent(x.in_h + g.pad_top + g.pad_bottom, x.k_h, g.stride_h, g.dilation_h);
    ow_n = conv_out_extent(x.in_w + g.pad_left + g.pad_right, x.k_w, g.stride_w, g.dilation_w);
    std::vector<double> out;
    for (int64_t b = 0; b < x.batch; ++b)
        for (int64_t oh = 0; oh < oh_n; ++oh)
            for (int64_t ow = 0; ow < ow_n; ++ow)
                for (int64_t c = 0; c < x.in_c * x.multiplier; ++c) {
                    // Output channels are grouped by input channel: with a multiplier of 2, output
                    // 5 reads input channel 2 and its weight slot 5 % 2 = 1.
                    const int64_t ch = c / x.multiplier;
                    double s = x.bias ? x.bias[c] : 0.0;
                    for (int64_t i = 0; i < x.k_h; ++i)
                        for (int64_t j = 0; j < x.k_w; ++j) {
                            const int64_t ih = oh * g.stride_h + i * g.dilation_h - g.pad_top;
                            const int64_t iw = ow * g.stride_w + j * g.dilation_w - g.pad_left;
                            // Padding counts as zeros, so taps outside the input are left out of
                            // the sum.
                            if (ih < 0 || iw < 0 || ih >= x.in_h || iw >= x.in_w) continue;
                            s += x.input[((b * x.in_h + ih) * x.in_w + iw) * x.in_c + ch] *
                                 x.weight[((i * x.k_w + j) * x.in_c + ch) * x.multiplier + c % x.multiplier];
                        }
                    out.push_back(s);
                }
    return out;
}

}  // namespace

TEST_CASE("depthwise: the units cover every output once, with the padding applied once and the dilation honoured") {
    Lcg rng(11);
    struct Case {
        int64_t h, w, c, m, k, stride, dil, pad, ru, cu;
    };
    // The third case spreads a filter of 3 over 5 rows by its dilation of 2, which still fits the
    // row unit of 7. The second has a multiplier of 2, and the last a stride of 2.
    for (const Case& k : {Case{10, 10, 2, 1, 3, 1, 1, 0, 6, 12}, Case{9, 20, 3, 2, 3, 1, 1, 1, 5, 12},
                          Case{12, 12, 2, 1, 3, 1, 2, 2, 7, 16}, Case{11, 13, 1, 1, 3, 2, 1, 1, 6, 20}}) {
        std::vector<double> in(static_cast<size_t>(k.h * k.w * k.c)), w(static_cast<size_t>(k.k * k.k * k.c * k.m));
        for (double& v : in) v = uniform(rng, -1, 1);
        for (double& v : w) v = uniform(rng, -1, 1);
        DepthwiseOperands<double> x;
        x.input = in.data(), x.batch = 1, x.in_h = k.h, x.in_w = k.w, x.in_c = k.c;
        x.weight = w.data(), x.k_h = k.k, x.k_w = k.k, x.multiplier = k.m;
        const ConvGeometry g{k.stride, k.stride, k.dil, k.dil, k.pad, k.pad, k.pad, k.pad};
        // depthwise_direct needs somewhere to write the output extents; this test does not use
        // them.
        int64_t oh = 0, ow = 0;
        const std::vector<double> full = depthwise_direct(x, g, oh, ow);
        const std::vector<Range> units = depthwise_unit_ranges(x, g, MacUnits{k.ru, k.cu}, "dw");
        Range all;
        // The units are joined into one range, which has to match the full output's extremes.
        // Padding applied again at inner unit borders, or a unit left out, can move them.
        for (const Range& r : units) all.add(r);
        const Range expected = range_of(full.data(), full.size());
        CHECK(all.min == doctest::Approx(expected.min));
        CHECK(all.max == doctest::Approx(expected.max));
        // Guards the test itself: with a single unit nothing would be tiled and the comparison
        // above would show little.
        CHECK(units.size() > 1);
    }
    // padded height 10, row unit 6, 3x3 VALID: two height units of 4 output rows each
    std::vector<double> in(10 * 3, 1.0), w(9, 1.0);
    DepthwiseOperands<double> x;
    x.input = in.data(), x.batch = 1, x.in_h = 10, x.in_w = 3, x.in_c = 1, x.weight = w.data(), x.k_h = 3, x.k_w = 3,
    x.multiplier = 1;
    // The width of 3 fits a column unit of 64 at once, so the count of 2 comes from the height
    // alone: rows 0-5 and 4-9.
    CHECK(depthwise_unit_ranges(x, ConvGeometry{}, MacUnits{6, 64}, "dw").size() == 2);
    // The pair of 2 rows and filter 3 that fails as a division in ds_conv2d_params is caught
    // earlier here, as a value error that names the operator.
    CHECK_FAILS_WITH(depthwise_unit_ranges(x, ConvGeometry{}, MacUnits{2, 64}, "dw"), npu::ErrorKind::Value,
                     "[ERROR] dw: a MAC unit of 2 rows cannot hold the filter extent 3");
}

TEST_CASE("convolution geometry by TensorFlow's padding rules") {
    // SAME padding gives ceil(5 / 2) = 3 outputs, which need (3 - 1) * 2 + 3 - 5 = 2 padded rows,
    // one on each side. The last argument selects depthwise, where the channels multiply: 8 * 2 =
    // 16.
    const ConvInfo a = conv2d_info({1, 5, 5, 8}, {3, 3, 8, 2}, {1, 2, 2, 1}, true, {1, 1, 1, 1}, true);
    CHECK(a.out_shape == std::array<int64_t, 4>{1, 3, 3, 16});
    CHECK(a.pads == std::array<int64_t, 4>{1, 1, 1, 1});
    // Here the total padding is (2 - 1) * 2 + 3 - 4 = 1, and TensorFlow puts the odd row or column
    // at the end, hence 0 before and 1 after.
    const ConvInfo b = conv2d_info({1, 4, 4, 8}, {3, 3, 8, 32}, {1, 2, 2, 1}, true, {1, 1, 1, 1}, false);
    CHECK(b.out_shape == std::array<int64_t, 4>{1, 2, 2, 32});
    CHECK(b.pads == std::array<int64_t, 4>{0, 1, 0, 1});
    // Without padding, dilation 2 stretches the filter to 5, leaving 7 - 5 + 1 = 3 positions.
    const ConvInfo c = conv2d_info({1, 7, 7, 1}, {3, 3, 1, 1}, {1, 1, 1, 1}, false, {1, 2, 2, 1}, false);
    CHECK(c.out_shape == std::array<int64_t, 4>{1, 3, 3, 1});
}

TEST_CASE("scale associations") {
    const std::vector<TuneOp> ops{{"x", "Placeholder", 1, {}, ""}, {"r", "Reshape", 2, {1}, ""},
                                  {"cat", "ConcatV2", 4, {2, 3, 9}, ""}, {"add", "AddV2", 5, {1, 3}, ""},
                                  {"split", "Split", 6, {9, 4}, ""}};
    const npu::UidGroups g = scale_associations(ops, {{7, 8}});
    // The given group {7, 8} comes first. Reshape ties 1 and 2, ConcatV2 ties 2, 3 and 4, and the
    // shared uid 2 merges them. The last input of ConcatV2, 9, is its axis and stays out of that
    // group. AddV2 ties nothing, so uid 5 appears nowhere.
    CHECK(g == npu::UidGroups{{7, 8}, {1, 2, 3, 4}, {6, 9}});
    CHECK_FAILS_WITH(scale_associations({{"p", "Pad", 3, {}, ""}}, {}), npu::ErrorKind::Index, "Pad operator p has no input");
}

TEST_CASE("scale associations of copies by their role") {
    // x -> its converter (uid 2, of the type and role of the case) -> Identity y -> y's output
    // copy; a graph's "Copy" k of y
    struct Case {
        const char* what;
        std::string converter_type, converter_role;
        npu::UidGroups groups;
    };
    // Identity ties 2 and 3, and the two copies of y add 4 and 5 in each case. What varies is
    // whether the converter ties 2 to 1, and so whether uid 1 joins. Types are told apart by case:
    // "copy" depends on its role, "Copy" does not.
    const std::vector<Case> cases = {
        {"the converter of an input is tied to nothing", "copy", "in", {{2, 3, 4, 5}}},
        {"a compiler copy behind an output is tied to what it copies", "copy", "separate_out", {{1, 2, 3, 4, 5}}},
        {"a graph's Copy is tied whatever its role", "Copy", "in", {{1, 2, 3, 4, 5}}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const std::vector<TuneOp> ops{{"x", "Placeholder", 1, {}, "in"},
                                      {"x", c.converter_type, 2, {1}, c.converter_role},
                                      {"y", "Identity", 3, {2}, "out"},
                                      {"y", "copy", 4, {3}, "separate_out"},
                                      {"k", "Copy", 5, {3}, ""}};
        npu::UidGroups g = scale_associations(ops, {});
        // The order of members within a group follows the merging and is not what this test is
        // about, so it is sorted away before the comparison.
        for (auto& group : g) std::sort(group.begin(), group.end());
        CHECK(g == c.groups);
    }
}
