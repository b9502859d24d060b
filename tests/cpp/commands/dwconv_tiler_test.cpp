// The depthwise blocking: unit sizing, the walk over the output, and one unit's requests.
#include <vector>

#include "commands/dwconv_tiler/dwconv_units.hpp"
#include "common/address_spaces.hpp"
#include "test_support.hpp"

namespace dw = npu::dwconv;
using npu::ErrorKind;
using dw::Dims;

namespace {

// One row of the sizing table: the arguments of unit_in_out_hw, then the size and unit it must
// return. in_h and in_w count the padded input that the unit's output needs, (out - 1) * stride +
// kernel, so 3 output rows at stride 2 under a 3-row kernel take 7.
struct SizingCase {
    const char* what;
    Dims in_shape, w_shape, out_shape;
    const char* w_format;
    Dims strides;
    int64_t cache_size;
    int64_t data_cache_size, out_h, out_w, in_h, in_w;
};

// A plain depthwise convolution (NHWC, HWCM weights) of the input padded by
// (top, bottom, left, right): out[h][w][c * M + m].
std::vector<double> depthwise(const std::vector<double>& x, int64_t H, int64_t W, int64_t C, const std::vector<double>& k,
                              int64_t kh, int64_t kw, int64_t M, int64_t s_h, int64_t s_w, int64_t pt, int64_t pb,
                              int64_t pl, int64_t pr, int64_t& out_h, int64_t& out_w) {
    // The output size is taken from the padded input and rounded down, so rows that do not fill a
    // last stride are dropped. With H = 8, one row of padding on either side and kh = 3, stride 1
    // gives (10 - 3) / 1 + 1 = 8 rows.
    const int64_t ph = H + pt + pb, pw = W + pl + pr;
    out_h = (ph - kh) / s_h + 1;
    out_w = (pw - kw) / s_w + 1;
    std::vector<double> y(static_cast<size_t>(out_h * out_w * C * M), 0.0);
    for (int64_t oh = 0; oh < out_h; ++oh)
        for (int64_t ow = 0; ow < out_w; ++ow)
            for (int64_t c = 0; c < C; ++c)
                for (int64_t m = 0; m < M; ++m) {
                    double acc = 0.0;
                    for (int64_t i = 0; i < kh; ++i)
                        for (int64_t j = 0; j < kw; ++j) {
                            const int64_t h = oh * s_h + i - pt, w = ow * s_w + j - pl;
                            // Padding is not stored in x: a tap outside the input is skipped,
                            // which equals reading zero. That lets the same function convolve a
                            // cut-out tile with the paddings of its own unit.
                            if (h < 0 || h >= H || w < 0 || w >= W) continue;
                            acc += x[static_cast<size_t>((h * W + w) * C + c)] *
                                   k[static_cast<size_t>(((i * kw + j) * C + c) * M + m)];
                        }
                    // The multiplier is the innermost index, so input channel c fills output
                    // channels c * M to c * M + M - 1. With M = 2, channel 1 gives outputs 2 and
                    // 3.
                    y[static_cast<size_t>(((oh * out_w + ow) * C + c) * M + m)] = acc;
                }
    return y;
}

}  // namespace

TEST_CASE("a unit is the largest band of full-width rows, else one row of columns") {
    const SizingCase cases[] = {
        {"whole output in one unit", {1, 8, 8, 4}, {3, 3, 4, 1}, {1, 8, 8, 4}, "HWCM", {1, 1, 1, 1}, 4096, 1312, 8, 8, 10, 10},
        {"bands of 3 rows", {1, 112, 112, 32}, {3, 3, 32, 1}, {1, 112, 112, 32}, "HWCM", {1, 1, 1, 1}, 65536, 57984, 3, 112, 5, 114},
        {"stride 2", {1, 112, 112, 32}, {3, 3, 32, 1}, {1, 56, 56, 32}, "HWCM", {1, 2, 2, 1}, 65536, 61376, 3, 56, 7, 113},
        {"no full-width band fits", {1, 112, 112, 32}, {3, 3, 32, 1}, {1, 112, 112, 32}, "HWCM", {1, 1, 1, 1}, 8192, 8064, 1, 30, 3, 32},
        {"CMHW with multiplier 2", {1, 16, 16, 8}, {16, 1, 3, 3}, {1, 16, 16, 16}, "CMHW", {1, 1, 1, 1}, 2048, 1376, 1, 16, 3, 18},
        {"the minimum fits exactly", {1, 8, 8, 1}, {3, 3, 1, 1}, {1, 8, 8, 1}, "HWCM", {1, 1, 1, 1}, 24, 24, 1, 1, 3, 3},
        {"one byte short of the minimum", {1, 8, 8, 1}, {3, 3, 1, 1}, {1, 8, 8, 1}, "HWCM", {1, 1, 1, 1}, 23, 0, 0, 0, 0, 0},
        {"rounding lifts the size above the cache", {1, 3, 3, 1}, {1, 1, 1, 1}, {1, 3, 3, 1}, "HWCM", {1, 1, 1, 1}, 12, 16, 1, 3, 1, 3},
    };
    for (const SizingCase& c : cases) {
        CAPTURE(c.what);
        // The size counts two bytes per value of both tiles. For the bands of 3 rows that is 5 x
        // 114 x 32 x 2 + 3 x 112 x 32 x 2 = 57984; a fourth row would need 72448 and pass the
        // 65536 of the cache. The all-zero unit of the 23-byte row means that not even one output
        // pixel fits.
        const dw::UnitSizing r = dw::unit_in_out_hw(c.in_shape, c.w_shape, c.out_shape, c.w_format, c.strides, c.cache_size);
        CHECK(r.data_cache_size == c.data_cache_size);
        CHECK(r.unit.out_h == c.out_h);
        CHECK(r.unit.out_w == c.out_w);
        CHECK(r.unit.in_h == c.in_h);
        CHECK(r.unit.in_w == c.in_w);
    }
    // The tag is matched as a whole: HWMC has the letters of HWCM in another order and is refused,
    // since the kernel and channel places are read from it.
    CHECK_FAILS_WITH(dw::unit_in_out_hw({1, 8, 8, 4}, {3, 3, 4, 1}, {1, 8, 8, 4}, "HWMC", {1, 1, 1, 1}, 4096),
                     ErrorKind::Assertion, "[ERROR] dsconv weight format: HWMC unsupport!");
    CHECK_FAILS_WITH(dw::unit_in_out_hw({1, 8, 8, 4}, {3, 3, 4, 1}, {1, 8, 8, 4}, "OIHW", {1, 1, 1, 1}, 4096),
                     ErrorKind::Assertion, "[ERROR] dsconv weight format: OIHW unsupport!");
    // What the arithmetic divides by is refused, not divided by.
    CHECK_FAILS_WITH(dw::unit_in_out_hw({1, 8, 8, 0}, {4, 1, 3, 3}, {1, 8, 8, 4}, "CMHW", {1, 1, 1, 1}, 4096),
                     ErrorKind::Assertion, "input channel count must be 1 or more, not 0");
    CHECK_FAILS_WITH(dw::unit_in_out_hw({1, 8, 8, 4}, {3, 3, 4, 1}, {1, 8, 8, 4}, "HWCM", {1, 0, 1, 1}, 4096),
                     ErrorKind::Assertion, "stride height must be 1 or more, not 0");
}

TEST_CASE("the walk over the output: the six units of the worked example") {
    const Dims in{1, 8, 8, 4}, w{3, 3, 4, 1}, out{1, 8, 8, 4}, strides{1, 1, 1, 1};
    const dw::UnitSize unit{3, 5, 5, 7};
    // The output tile lies behind the room for a full input tile: 5 x 7 pixels of 4 channels at
    // two bytes are 280 bytes. The first argument shifts both, hence 344 for 64.
    CHECK(dw::cache_out_addr(0, in, w, "HWCM", unit) == 280);
    CHECK(dw::cache_out_addr(64, in, w, "HWCM", unit) == 344);
    // out index, out size, in index, in size, pads t b l r
    const int64_t expected[6][12] = {
        {0, 0, 3, 5, 0, 0, 4, 6, 1, 0, 1, 0}, {0, 5, 3, 3, 0, 4, 4, 4, 1, 0, 0, 1},
        {3, 0, 3, 5, 2, 0, 5, 6, 0, 0, 1, 0}, {3, 5, 3, 3, 2, 4, 5, 4, 0, 0, 0, 1},
        {6, 0, 2, 5, 5, 0, 3, 6, 0, 1, 1, 0}, {6, 5, 2, 3, 5, 4, 3, 4, 0, 1, 0, 1},
    };
    // Paddings run top, bottom, left, right. The second set has more padding below and to the
    // right than the 8 x 8 output uses, and the units must not change: output rows 6 and 7 need
    // four input rows, three real ones from row 5 and one of padding.
    for (const Dims& padding : {Dims{1, 1, 1, 1}, Dims{1, 5, 1, 5}}) {
        CAPTURE(padding[1]);
        const std::vector<dw::Unit> units = dw::units(in, w, out, "HWCM", strides, padding, unit);
        REQUIRE(units.size() == 6);
        // Units go along a band first, then down. Output row 3 begins at input row 2 because one
        // padded row lies above the input, and its 3 rows need 5 input rows, so neighbouring tiles
        // overlap by two rows.
        for (size_t i = 0; i < 6; ++i) {
            const dw::Unit& u = units[i];
            const int64_t got[12] = {u.copy_out_h_index, u.copy_out_w_index, u.copy_out_h, u.copy_out_w,
                                     u.copy_in_h_index,  u.copy_in_w_index,  u.copy_in_h,  u.copy_in_w,
                                     u.unit_p_t,         u.unit_p_b,         u.unit_p_l,   u.unit_p_r};
            for (size_t j = 0; j < 12; ++j) {
                CAPTURE(i);
                CAPTURE(j);
                CHECK(got[j] == expected[i][j]);
            }
        }
    }
    // A unit as large as the output: one unit, padded on all four sides.
    const std::vector<dw::Unit> one = dw::units(in, w, out, "HWCM", strides, {1, 1, 1, 1}, {8, 8, 10, 10});
    REQUIRE(one.size() == 1);
    // The ten input rows and columns of the unit include the padding; the eight real ones are all
    // that is copied in.
    CHECK(one[0].copy_in_h == 8);
    CHECK(one[0].copy_in_w == 8);
    CHECK(one[0].unit_p_t + one[0].unit_p_b + one[0].unit_p_l + one[0].unit_p_r == 4);
    // A top padding beyond one band's advance pads the second band too.
    const std::vector<dw::Unit> deep = dw::units({1, 8, 8, 1}, {5, 1, 1, 1}, {1, 8, 8, 1}, "HWCM", strides, {3, 1, 0, 0},
                                                 {1, 8, 5, 8});
    // Each band is one output row and advances one input row. The first covers three padded rows
    // and real rows 0 and 1; the second starts one lower, so two padded rows remain and real rows
    // 0 to 2 follow.
    REQUIRE(deep.size() == 8);
    CHECK(deep[0].unit_p_t == 3);
    CHECK(deep[1].unit_p_t == 2);
    CHECK(deep[1].copy_in_h == 3);
    // These include the all-zero unit that the sizing returns when nothing fits. Either output
    // dimension at zero is enough for the refusal, so a caller may pass the sizing's result on and
    // still get an error.
    for (const dw::UnitSize zero : {dw::UnitSize{0, 5, 5, 7}, dw::UnitSize{3, 0, 5, 7}, dw::UnitSize{}})
        CHECK_FAILS_WITH(dw::units(in, w, out, "HWCM", strides, {1, 1, 1, 1}, zero), ErrorKind::Assertion,
                         "the cache holds no unit");
    CHECK_FAILS_WITH(dw::units(in, w, out, "HWMC", strides, {1, 1, 1, 1}, unit), ErrorKind::Assertion,
                     "[ERROR] dsconv weight format: HWMC unsupport!");
}

TEST_CASE("the units' tiles, each convolved with its own paddings, give the whole result") {
    struct Case {
        int64_t H, W, C, M, kh, kw, s, pt, pb, pl, pr, cache;
    };
    const Case cases[] = {
        {8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 1, 600},   // bands of rows
        {9, 11, 3, 2, 3, 3, 2, 1, 1, 1, 1, 500},  // stride 2, multiplier 2
        {10, 13, 2, 1, 5, 3, 1, 2, 2, 1, 1, 120},  // one row of columns
        {7, 7, 1, 3, 3, 3, 1, 0, 0, 0, 0, 100},   // no padding
        {12, 12, 2, 1, 3, 3, 2, 0, 1, 0, 1, 150},  // SAME at stride 2: padding below and right only
    };
    Lcg rng(7);
    for (const Case& c : cases) {
        CAPTURE(c.cache);
        std::vector<double> x(static_cast<size_t>(c.H * c.W * c.C)), k(static_cast<size_t>(c.kh * c.kw * c.C * c.M));
        // Small whole numbers, -8 to 8 here and -3 to 3 for the weights, keep every sum exact in a
        // double, so the tiled and the whole result can be compared with == and no tolerance.
        for (double& v : x) v = static_cast<double>(rng.next() % 17) - 8.0;
        for (double& v : k) v = static_cast<double>(rng.next() % 7) - 3.0;
        int64_t out_h = 0, out_w = 0;
        const std::vector<double> whole =
            depthwise(x, c.H, c.W, c.C, k, c.kh, c.kw, c.M, c.s, c.s, c.pt, c.pb, c.pl, c.pr, out_h, out_w);
        const Dims in{1, c.H, c.W, c.C}, w{c.kh, c.kw, c.C, c.M}, out{1, out_h, out_w, c.C * c.M}, st{1, c.s, c.s, 1};
        const dw::UnitSizing size = dw::unit_in_out_hw(in, w, out, "HWCM", st, c.cache);
        REQUIRE(size.unit.out_h > 0);
        const std::vector<dw::Unit> units = dw::units(in, w, out, "HWCM", st, {c.pt, c.pb, c.pl, c.pr}, size.unit);
        // A case that fitted one unit would compare the convolution with itself, so each cache
        // size must force a split.
        CHECK(units.size() > 1);
        // No output can reach -1e9, as at most 15 taps of 8 x 3 give 360 in size. A pixel that no
        // unit writes therefore shows in the final comparison.
        std::vector<double> tiled(whole.size(), -1e9);
        for (const dw::Unit& u : units) {
            CHECK(u.copy_out_h <= size.unit.out_h);
            CHECK(u.copy_out_w <= size.unit.out_w);
            // The tile holds real input alone; the paddings of the unit are given to the
            // convolution below.
            std::vector<double> tile(static_cast<size_t>(u.copy_in_h * u.copy_in_w * c.C));
            for (int64_t h = 0; h < u.copy_in_h; ++h)
                for (int64_t v = 0; v < u.copy_in_w; ++v)
                    for (int64_t ch = 0; ch < c.C; ++ch)
                        tile[static_cast<size_t>((h * u.copy_in_w + v) * c.C + ch)] =
                            x[static_cast<size_t>(((u.copy_in_h_index + h) * c.W + u.copy_in_w_index + v) * c.C + ch)];
            int64_t th = 0, tw = 0;
            const std::vector<double> part = depthwise(tile, u.copy_in_h, u.copy_in_w, c.C, k, c.kh, c.kw, c.M, c.s, c.s,
                                                       u.unit_p_t, u.unit_p_b, u.unit_p_l, u.unit_p_r, th, tw);
            // The sizes must agree before the copy, because th and tw drive the loops that index
            // into the whole output.
            REQUIRE(th == u.copy_out_h);
            REQUIRE(tw == u.copy_out_w);
            for (int64_t h = 0; h < th; ++h)
                for (int64_t v = 0; v < tw; ++v)
                    for (int64_t o = 0; o < c.C * c.M; ++o)
                        tiled[static_cast<size_t>(((u.copy_out_h_index + h) * out_w + u.copy_out_w_index + v) * c.C * c.M + o)] =
                            part[static_cast<size_t>((h * tw + v) * c.C * c.M + o)];
        }
        CHECK(tiled == whole);
    }
}

TEST_CASE("one unit's requests: Copy in, ds_conv2d in the cache, Copy out, chained") {
    const Dims in{1, 8, 8, 32}, w{3, 3, 32, 2}, out{1, 8, 8, 64};
    dw::Layer layer;
    layer.cmd_attrs.cmd_addr = 0x1000;
    layer.cmd_attrs.weight_addr = npu::BASE_WEIGHT_ADDR;
    layer.cmd_attrs.weight_shape = w;
    layer.cmd_attrs.data_format = layer.cmd_attrs.weight_format = layer.cmd_attrs.out_format = "int16";
    layer.cmd_attrs.padding_top = layer.cmd_attrs.padding_left = 7;  // the layer's own, never a unit's
    layer.in_addr_type = "in";
    layer.in_addr = 0x100;
    layer.out_addr_type = "out";
    layer.out_addr = 0x200;
    const dw::Settings s{64, 64, 8, 16, 16};
    dw::Unit u;
    u.copy_in_h = 4;
    u.copy_in_w = 6;
    u.copy_out_h = 3;
    u.copy_out_w = 5;
    u.copy_in_h_index = 2;
    u.copy_in_w_index = 1;
    u.copy_out_h_index = 3;
    u.copy_out_w_index = 2;
    u.unit_p_b = 1;
    npu::instr::CommandStream stream;
    dw::UnitRequests r;
    // 0 and 400 are the places of the input and output tiles in the cache, and 0x1000 is the
    // address of the first command. The return value is the address behind the last word written.
    const int64_t end = dw::unit_commands(stream, in, w, out, "HWCM", u, 0, 400, layer, s, 0x1000, &r);

    CHECK(r.copy_in.shape == Dims{4, 6, 32});
    CHECK(r.copy_in.data_channel_bias_width == 32);
    CHECK(r.copy_in.data_width_bias_width == 8);
    CHECK(r.copy_in.out_width_bias_width == 6);
    // The source skips 2 rows of 8 pixels and 1 pixel of 32 channels: 544 values, or 1088 bytes,
    // past 0x100. The row stride is 8 pixels in the layer and 6 in the cache, where the tile is
    // packed.
    CHECK(r.copy_in.data_addr == (npu::BASE_DATA_IN_ADDR | (0x100 + (2 * 8 * 32 + 32) * 2)));
    CHECK(r.copy_in.out_addr == npu::BASE_CACHE_ADDR);
    CHECK(r.copy_out.shape == Dims{3, 5, 64});
    CHECK(r.copy_out.data_width_bias_width == 5);
    CHECK(r.copy_out.out_width_bias_width == 8);
    CHECK(r.copy_out.data_addr == (npu::BASE_CACHE_ADDR | 400));
    // Copy out mirrors Copy in: rows lie 5 pixels apart in the cache and 8 in the output, and the
    // tile starts 3 x 8 x 64 + 2 x 64 = 1664 values, or 3328 bytes, into it.
    CHECK(r.copy_out.out_addr == (npu::BASE_DATA_ADDR | (0x200 + (3 * 8 * 64 + 2 * 64) * 2)));
    CHECK(r.conv.channel == 32);
    CHECK(r.conv.out_channel == 64);
    CHECK(r.conv.data_height == 4);
    CHECK(r.conv.data_width == 6);
    CHECK(r.conv.out_height == 3);
    CHECK(r.conv.out_width == 5);
    CHECK(r.conv.data_addr == npu::BASE_CACHE_ADDR);
    CHECK(r.conv.out_addr == (npu::BASE_CACHE_ADDR | 400));
    CHECK(r.conv.padding_top == 0);
    CHECK(r.conv.padding_left == 0);
    CHECK(r.conv.padding_bottom == 1);

    // Each request lies behind the words before it; the channels cut the copies.
    REQUIRE(stream.size() >= 3);
    size_t ds_at = 0;
    for (size_t i = 0; i < stream.size(); ++i)
        if (stream.kinds()[i]->name == "ds_conv2d") ds_at = i;
    CHECK(stream.kinds().front()->name == "op");
    CHECK(stream.kinds().back()->name == "op");
    CHECK(r.copy_in.cmd_addr == 0x1000);
    // All commands ahead of ds_conv2d are copies of 17 words, so its index gives its byte address.
    // It is itself 14 words long, which puts Copy out 56 bytes further on.
    CHECK(r.conv.cmd_addr == 0x1000 + static_cast<int64_t>(ds_at) * 17 * 4);
    CHECK(r.copy_out.cmd_addr == r.conv.cmd_addr + 14 * 4);
    CHECK(end == 0x1000 + static_cast<int64_t>(stream.words().size()) * 4);

    // A request the generator refuses adds no command of the unit.
    dw::Layer bad = layer;
    bad.cmd_attrs.out_format = "int4";
    npu::instr::CommandStream kept;
    CHECK_FAILS_WITH(dw::unit_commands(kept, in, w, out, "HWCM", u, 0, 400, bad, s, 0x1000), ErrorKind::Assertion,
                     "int4");
    // Size 0 shows that nothing of the chain stays behind, not even the Copy in that would stand
    // first in the stream.
    CHECK(kept.size() == 0);
}
