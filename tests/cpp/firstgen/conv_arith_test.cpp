// The first generation's convolution and pooling arithmetic: shapes and paddings against
// TensorFlow's rules, the matrix-multiply decision, the weight order of the convolution
// commands and the per-row flags of the matrix-multiply form.
#include <numeric>
#include <string>
#include <vector>

#include "firstgen/ops/conv_arith.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;

namespace {

// Passes the vector's own length along with the shape, so a value count that disagrees with the
// shape reaches filter_transfer, as the three-value refusal below needs.
std::vector<double> transfer(const Dims& shape, const std::vector<double>& v, bool reverse, int64_t dh, int64_t dw) {
    return filter_transfer(shape, v.data(), v.size(), reverse, dh, dw);
}

// Flags as one string per frame row, "3322/3102/...".
std::string rows_of(const std::vector<uint8_t>& flags, int64_t width) {
    // The width must be that of the padded frame, input plus left and right padding. Another width
    // would move the slashes, and zero would divide by zero from the second flag on.
    std::string out;
    for (size_t i = 0; i < flags.size(); ++i) {
        if (i > 0 && i % width == 0) out += "/";
        // One character per flag holds for values 0 to 9; the expected strings use 0 to 3.
        out += static_cast<char>('0' + flags[i]);
    }
    return out;
}

ConvRequest conv(const std::string& type, const std::string& format, const std::string& padding, Dims input,
                 Dims filter, Dims strides) {
    // The aggregate is filled by position and stops at the strides, so the dilation members keep
    // their defaults until a test sets them on the returned request.
    return ConvRequest{"n", type, format, padding, std::move(input), std::move(filter), std::move(strides)};
}

}  // namespace

TEST_CASE("filter transfer: channel-first order, half turns and dilation") {
    const std::vector<double> v = {1, 2, 3, 4};
    CHECK(transfer({2, 2, 1, 1}, v, false, 1, 1) == std::vector<double>{1, 2, 3, 4});
    CHECK(transfer({2, 2, 1, 1}, v, true, 1, 1) == std::vector<double>{4, 3, 2, 1});
    // Dilation 2 spreads a 2-tap axis over (2 - 1) * 2 + 1 = 3 positions with zeros between. The
    // value 3 from (1, 0) moves to (2, 0), index 2 * 3 + 0 = 6.
    CHECK(transfer({2, 2, 1, 1}, v, false, 2, 2) == std::vector<double>{1, 0, 2, 0, 0, 0, 3, 0, 4});
    CHECK(transfer({2, 2, 1, 1}, v, true, 2, 2) == std::vector<double>{4, 0, 3, 0, 0, 0, 2, 0, 1});
    // Each axis has its own factor: the height grows to (2 - 1) * 3 + 1 = 4 rows and the width
    // stays 2, which leaves two rows of zeros in the middle.
    CHECK(transfer({2, 2, 1, 1}, v, false, 3, 1) == std::vector<double>{1, 2, 0, 0, 0, 0, 3, 4});
    // A 1 x 1 kernel isolates the channel reordering: the source index is i * 3 + o, the result
    // index o * 2 + i. The value 10 at i = 1, o = 0 goes from index 3 to index 1.
    CHECK(transfer({1, 1, 2, 3}, {0, 1, 2, 10, 11, 12}, false, 1, 1) == std::vector<double>{0, 10, 1, 11, 2, 12});
    // An uneven kernel tells height from width: each row of 3 becomes (3 - 1) * 2 + 1 = 5 values,
    // and the two rows stay adjacent.
    CHECK(transfer({2, 3, 1, 1}, {1, 2, 3, 4, 5, 6}, false, 1, 2) ==
          std::vector<double>{1, 0, 2, 0, 3, 4, 0, 5, 0, 6});
    // HWIO to OIHW on a filter of distinct values: the weight at (h, w, i, o) lands at
    // ((o * I + i) * H + h) * W + w
    const Dims shape = {3, 2, 4, 5};
    // 3 * 2 * 4 * 5 = 120 values, each equal to its own index, so a misplaced weight cannot match
    // by chance.
    std::vector<double> hwio(120);
    std::iota(hwio.begin(), hwio.end(), 0.0);
    const std::vector<double> oihw = transfer(shape, hwio, false, 1, 1);
    // For (h, w, i, o) = (1, 0, 2, 3) the source index is ((1 * 2 + 0) * 4 + 2) * 5 + 3 = 53 and
    // the result index is ((3 * 4 + 2) * 3 + 1) * 2 + 0 = 86.
    for (int64_t h = 0; h < 3; ++h)
        for (int64_t w = 0; w < 2; ++w)
            for (int64_t i = 0; i < 4; ++i)
                for (int64_t o = 0; o < 5; ++o)
                    CHECK(oihw[((o * 4 + i) * 3 + h) * 2 + w] == hwio[((h * 2 + w) * 4 + i) * 5 + o]);
    // These three refusals are of kind Value, unlike the Assertion kind the shape functions below
    // raise: a count that does not fill the shape, a rank below 4 and a dilation of 0.
    CHECK_FAILS_WITH(transfer({2, 2, 1, 1}, {1, 2, 3}, false, 1, 1), ErrorKind::Value, "3 values");
    CHECK_FAILS_WITH(transfer({2, 2, 1}, {1, 2, 3, 4}, false, 1, 1), ErrorKind::Value, "fewer than 4");
    CHECK_FAILS_WITH(transfer({2, 2, 1, 1}, v, false, 0, 1), ErrorKind::Value, "dilation");
}

TEST_CASE("batch flags: padding border and the positions a tap reads") {
    // a 2 x 2 input padded by 1 on every side, a 2 x 2 output, stride 1
    TapFrame f{0, 0, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1};
    // A digit is the sum of 2 for a border position and 1 for a position the tap reads. Tap (0, 0)
    // at stride 1 reads (0, 0), (0, 1), (1, 0) and (1, 1); three of them are border and give 3,
    // while (1, 1) is input and gives 1.
    CHECK(rows_of(batch_flags(f), 4) == "3322/3102/2002/2222");
    f.begin_h = f.begin_w = 2;
    // Moving the tap by 2 moves its four reads to rows and columns 2 and 3, so the 3s now gather
    // in the opposite corner.
    CHECK(rows_of(batch_flags(f), 4) == "2222/2002/2013/2233");
    f.begin_h = f.begin_w = 1;
    // The middle tap reads exactly the 2 x 2 input, so no border position carries the read flag
    // and no 3 appears.
    CHECK(rows_of(batch_flags(f), 4) == "2222/2112/2112/2222");
    // 4 x 4 without padding, stride 2
    CHECK(rows_of(batch_flags({0, 0, 1, 2, 2, 4, 4, 2, 2, 0, 0, 0, 0}), 4) == "1010/0000/1010/0000");
    // 3 x 4 with one row of padding above, tap (1, 0), stride 2
    CHECK(rows_of(batch_flags({1, 0, 1, 2, 2, 3, 4, 2, 2, 1, 0, 0, 0}), 4) == "2222/1010/0000/1010");
    // two batch entries repeat the frame
    const std::vector<uint8_t> two = batch_flags({0, 0, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1});
    // Two entries of a 4 x 4 frame make 32 flags. The size is required first because the iterators
    // below step 16 places into the vector.
    REQUIRE(two.size() == 32);
    CHECK(std::vector<uint8_t>(two.begin(), two.begin() + 16) == std::vector<uint8_t>(two.begin() + 16, two.end()));
    // Tap row 3 with two output rows at stride 1 needs frame rows 3 and 4, but the padded frame
    // ends at row 3.
    CHECK_FAILS_WITH(batch_flags({3, 0, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1}), ErrorKind::Assertion, "reads outside");
}

TEST_CASE("convolution shapes: SAME and VALID, dilation, and how it is computed") {
    // NHWC, 3 input channels: not on the matrix-multiply path, MCU pre-step and companion
    ConvShape s = conv_shape(conv("Conv2D", "NHWC", "SAME", {1, 224, 224, 3}, {3, 3, 3, 32}, {1, 2, 2, 1}));
    // SAME gives ceil(224 / 2) = 112 along each axis, and the channels come from the filter's last
    // entry.
    CHECK(s.shape == Dims{1, 112, 112, 32});
    // The total padding is (112 - 1) * 2 + 3 - 224 = 1 per axis. An odd total puts the extra row
    // or column after the input, hence 0 before and 1 after.
    CHECK(s.pads == std::array<int64_t, 4>{0, 1, 0, 1});
    CHECK(s.nhwc == 1);
    CHECK((s.cpu_npu && s.need_expand && !s.padding_copy && !s.use_fc));

    // depthwise reads channel first whatever its data format
    s = conv_shape(conv("DepthwiseConv2dNative", "NHWC", "SAME", {1, 8, 16, 16}, {3, 3, 8, 2}, {1, 1, 1, 1}));
    // The input's second entry, 8, counts as channels despite the NHWC label, and the filter's
    // multiplier of 2 makes 8 * 2 = 16 output channels over a 16 x 16 plane.
    CHECK(s.shape == Dims{1, 16, 16, 16});
    CHECK(s.pads == std::array<int64_t, 4>{1, 1, 1, 1});
    CHECK((s.padding_copy && !s.need_expand && !s.cpu_npu && s.nhwc == 0));

    // one input channel under SAME: padding copy and companion
    s = conv_shape(conv("Conv2D", "NHWC", "SAME", {1, 9, 9, 1}, {3, 3, 1, 8}, {1, 1, 1, 1}));
    CHECK((s.padding_copy && s.need_expand && !s.cpu_npu));

    // VALID 7, kernel 3, stride 2 -> 3; dilation 2 on 9 -> 5; a 1x1 kernel is a matrix multiply
    s = conv_shape(conv("Conv2D", "NCHW", "VALID", {1, 2, 7, 9}, {3, 3, 2, 2}, {1, 1, 2, 1}));
    // Height and width differ in both size and stride so that a swap shows: (7 - 3) / 2 + 1 = 3
    // rows and (9 - 3) / 1 + 1 = 7 columns.
    CHECK(s.shape == Dims{1, 2, 3, 7});
    ConvRequest dilated = conv("Conv2D", "NCHW", "VALID", {1, 2, 9, 9}, {3, 3, 2, 2}, {1, 1, 1, 1});
    // The 3-tap kernel dilated by 2 spans 5 positions, and 9 - 5 + 1 = 5 remain along each axis.
    dilated.dilation_h = dilated.dilation_w = 2;
    CHECK(conv_shape(dilated).shape == Dims{1, 2, 5, 5});
    s = conv_shape(conv("Conv2D", "NCHW", "SAME", {1, 2, 6, 6}, {1, 1, 2, 3}, {1, 1, 4, 4}));
    // SAME at stride 4 on 6 gives 2 positions, and (2 - 1) * 4 + 1 - 6 = -1 would be the padding.
    // It must be held at 0, since a stride longer than the kernel skips input instead of needing
    // more.
    CHECK((s.use_fc && !s.padding_copy && s.pads == std::array<int64_t, 4>{0, 0, 0, 0} && s.shape == Dims{1, 3, 2, 2}));

    // 20 is the largest stride taken, giving 40 / 20 = 2 positions; the next two checks refuse 21
    // in either layout, reading H from entry 1 in NHWC and entry 2 in NCHW.
    CHECK(conv_shape(conv("Conv2D", "NHWC", "SAME", {1, 40, 40, 1}, {3, 3, 1, 1}, {1, 20, 20, 1})).shape ==
          Dims{1, 2, 2, 1});
    CHECK_FAILS_WITH(conv_shape(conv("Conv2D", "NHWC", "SAME", {1, 40, 40, 1}, {3, 3, 1, 1}, {1, 21, 1, 1})),
                     ErrorKind::Assertion, "[ERROR] n strides H: 21, W: 1 should not be larger than 20");
    CHECK_FAILS_WITH(conv_shape(conv("Conv2D", "NCHW", "SAME", {1, 1, 40, 40}, {3, 3, 1, 1}, {1, 1, 21, 1})),
                     ErrorKind::Assertion, "strides H: 21, W: 1");
    // Without this refusal the VALID formula would give (4 - 5) / 1 + 1 = 0 rows.
    CHECK_FAILS_WITH(conv_shape(conv("Conv2D", "NHWC", "VALID", {1, 4, 4, 1}, {5, 5, 1, 1}, {1, 1, 1, 1})),
                     ErrorKind::Assertion, "[ERROR] n H VALID window 5 is larger than the input 4");
    // A zero stride has to be refused before the output extent is computed, because that
    // computation divides by it.
    CHECK_FAILS_WITH(conv_shape(conv("Conv2D", "NHWC", "SAME", {1, 4, 4, 1}, {3, 3, 1, 1}, {1, 0, 1, 1})),
                     ErrorKind::Assertion, "[ERROR] n H stride 0 must be at least 1");
    // The input's last entry says 2 channels while the filter's third entry takes 1.
    CHECK_FAILS_WITH(conv_shape(conv("Conv2D", "NHWC", "SAME", {1, 4, 4, 2}, {3, 3, 1, 1}, {1, 1, 1, 1})),
                     ErrorKind::Assertion, "[ERROR] n in channel error");
    CHECK_FAILS_WITH(conv_shape(conv("Conv2D", "NHWC", "SAME", {1, 4, 4, 1}, {3, 3, 1}, {1, 1, 1, 1})),
                     ErrorKind::Assertion, "[ERROR] n Conv2D input1 shape error");
    CHECK_FAILS_WITH(conv_shape(conv("Conv2D", "NHWC", "EXPLICIT", {1, 4, 4, 1}, {3, 3, 1, 1}, {1, 1, 1, 1})),
                     ErrorKind::Assertion, "padding \"EXPLICIT\"");
    // An operator type that is no convolution is reported as [BUG], not [ERROR]: the fault lies
    // with the caller and not with the model's attributes.
    CHECK_FAILS_WITH(conv_shape(conv("Pad", "NHWC", "SAME", {1, 4, 4, 1}, {3, 3, 1, 1}, {1, 1, 1, 1})),
                     ErrorKind::Assertion, "[BUG] Conv2DBase error: Pad");
}

TEST_CASE("window attributes: batch and channel entries 1, 32-bit values, refused by name") {
    struct Case {
        std::string format;
        Dims ksize, strides;
        std::string message;  // empty: taken
    };
    const std::string batch_channel = " must be 1 at the batch and channel entries";
    // In the last row the ksize 2147483647 fits 32 bits by itself. SAME on 8 at stride 2 gives 4
    // positions, so the padding is (4 - 1) * 2 + 2147483647 - 8 = 2147483645, and adding the 8
    // input rows makes 2147483653, which does not fit. The stride 4294967296 is 2 to the power 32
    // and would become 0 if cut to 32 bits.
    const std::vector<Case> cases = {
        {"NHWC", {1, 2, 2, 1}, {1, 2, 2, 1}, ""},
        {"NCHW", {1, 1, 2, 2}, {1, 1, 2, 2}, ""},
        {"NHWC", {8, 2, 2, 1}, {1, 2, 2, 1}, "[ERROR] p pooling ksize [8, 2, 2, 1]" + batch_channel + " (NHWC)"},
        // the channel-last window read as channel first steps the channels
        {"NCHW", {1, 2, 2, 1}, {1, 1, 2, 2}, "[ERROR] p pooling ksize [1, 2, 2, 1]" + batch_channel + " (NCHW)"},
        {"NHWC", {1, 2, 2, 1}, {1, 2, 2, 2}, "[ERROR] p pooling strides [1, 2, 2, 2]" + batch_channel},
        {"NHWC", {1, 2, 2, 1}, {1, 4294967296, 2, 1},
         "[ERROR] p pooling strides [1, 4294967296, 2, 1] must hold values of at most 2147483647"},
        {"NHWC", {1, 2, 2, 1}, {1, -1, 2, 1}, "[ERROR] p H stride -1 must be at least 1"},
        // a window that pads the input beyond a 32-bit extent
        {"NHWC", {1, 2147483647, 2, 1}, {1, 2, 2, 1},
         "[ERROR] p pooling ksize [1, 2147483647, 2, 1] pads the input's H of 8 to 2147483653, more than 2147483647"},
    };
    for (const Case& c : cases) {
        CAPTURE(dims_text(c.ksize) + " " + dims_text(c.strides));
        // Both layouts describe the same single-channel 8 x 8 plane, so the outcome of a row
        // depends on its window attributes.
        const Dims input = c.format == "NHWC" ? Dims{1, 8, 8, 1} : Dims{1, 1, 8, 8};
        const PoolRequest r{"p", c.format, "SAME", input, c.ksize, c.strides};
        // An accepted row is checked for rank 4 alone; the extents and paddings themselves are
        // covered by the pooling shapes case.
        if (c.message.empty())
            CHECK(pool_shape(r).shape.size() == 4);
        else
            CHECK_FAILS_WITH(pool_shape(r), ErrorKind::Assertion, c.message);
    }
    // The batch stride of 2 to the power 32 and the smallest 64-bit value must be printed whole,
    // which shows they are compared before any narrowing. The smallest value is written as a
    // subtraction because its magnitude does not fit a signed 64-bit literal. A stride of -1
    // passes the upper limit of 20 and needs the lower bound.
    const std::vector<std::pair<Dims, std::string>> conv_strides = {
        {{1, 2, 2, 2}, "[ERROR] n Conv2D strides [1, 2, 2, 2]" + batch_channel + " (NHWC)"},
        {{4294967296, 1, 1, 1}, "[ERROR] n Conv2D strides [4294967296, 1, 1, 1]" + batch_channel},
        {{-9223372036854775807 - 1, 1, 1, 1}, "[ERROR] n Conv2D strides [-9223372036854775808, 1, 1, 1]" + batch_channel},
        {{1, 4294967296, 1, 1}, "[ERROR] n strides H: 4294967296, W: 1 should not be larger than 20"},
        {{1, -1, 1, 1}, "[ERROR] n H stride -1 must be at least 1"},
    };
    for (const auto& [strides, message] : conv_strides) {
        CAPTURE(dims_text(strides));
        // Input, filter and padding form a valid convolution, which leaves the strides as the one
        // thing to refuse.
        CHECK_FAILS_WITH(conv_shape(conv("Conv2D", "NHWC", "SAME", {1, 8, 8, 1}, {3, 3, 1, 1}, strides)),
                         ErrorKind::Assertion, message);
    }
    // The same four numbers under NHWC would mean a height stride of 2; under NCHW the 2 falls on
    // the channels.
    CHECK_FAILS_WITH(conv_shape(conv("Conv2D", "NCHW", "SAME", {1, 1, 8, 8}, {3, 3, 1, 1}, {1, 2, 1, 1})),
                     ErrorKind::Assertion, "[ERROR] n Conv2D strides [1, 2, 1, 1]" + batch_channel + " (NCHW)");
}

TEST_CASE("dilations: the height and width factors in the node's layout, the batch and channels undilated") {
    struct Case {
        std::string format;
        Dims dilations;
        // Height first, then width. Refused rows leave the pair value-initialized, and the loop
        // does not read it for them.
        std::pair<int64_t, int64_t> factors;
        std::string message;  // empty: taken
    };
    const std::string batch_channel = " must be 1 at the batch and channel entries";
    // Unequal factors 2 and 3 show that height and width are not swapped, and the two accepted
    // layouts must give the same pair. The row with a 0 keeps batch and channel at 1, so it gets
    // past that test and fails on the lower bound.
    const std::vector<Case> cases = {
        {"NHWC", {1, 2, 3, 1}, {2, 3}, ""},
        {"NCHW", {1, 1, 2, 3}, {2, 3}, ""},
        {"NHWC", {1, 1, 1, 1}, {1, 1}, ""},
        {"NHWC", {1, 1, 1, 2}, {}, "[ERROR] n Conv2D dilations [1, 1, 1, 2]" + batch_channel + " (NHWC)"},
        // a channel-last attribute read as channel first dilates the channels
        {"NCHW", {1, 2, 2, 1}, {}, "[ERROR] n Conv2D dilations [1, 2, 2, 1]" + batch_channel + " (NCHW)"},
        {"NHWC", {2, 1, 1, 1}, {}, "[ERROR] n Conv2D dilations [2, 1, 1, 1]" + batch_channel + " (NHWC)"},
        {"NHWC", {1, 0, 2, 1}, {}, "[ERROR] n Conv2D dilations [1, 0, 2, 1] must be at least 1"},
        {"NHWC", {1, 2, 2}, {}, "[ERROR] n Conv2D dilations [1, 2, 2] must have 4 entries"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.format + " " + dims_text(c.dilations));
        // The layout decides which entries are height and width: 1 and 2 for NHWC, 2 and 3 for
        // NCHW.
        const Layout l = layout_of(c.format, "n", "Conv2D");
        if (c.message.empty())
            CHECK(dilation_factors("n", "Conv2D", c.dilations, l) == c.factors);
        else
            CHECK_FAILS_WITH(dilation_factors("n", "Conv2D", c.dilations, l), ErrorKind::Assertion, c.message);
    }
}

TEST_CASE("the matrix-multiply decision") {
    struct Case {
        const char* type;
        const char* format;
        Dims filter;
        bool fc;
    };
    // A 1 x 1 Conv2D kernel is taken whatever its channel counts, as with 2 and 3. The 3 x 3 rows
    // are taken with equal counts (5 and 5, 32 and 32) and refused with unequal ones (4 and 5, 16
    // and 64). The depthwise and Conv2DAdd rows have 1 x 1 kernels and are still refused, so the
    // type matters as well.
    const std::vector<Case> cases = {
        {"Conv2D", "NCHW", {1, 1, 2, 3}, true},          {"Conv2D", "NHWC", {3, 3, 5, 5}, true},
        {"Conv2D", "NHWC", {3, 3, 4, 5}, false},         {"Conv2D", "NCHW", {3, 3, 16, 64}, false},
        {"Conv2D", "NCHW", {3, 3, 32, 32}, true},        {"DepthwiseConv2dNative", "NCHW", {1, 1, 8, 1}, false},
        {"DilatedConv2D", "NCHW", {3, 3, 1, 1}, true},   {"Conv2DAdd", "NHWC", {1, 1, 8, 8}, false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.type);
        // The type alone would not identify a failing row, since several rows share Conv2D.
        CAPTURE(dims_text(c.filter));
        CHECK(optimized_by_fc(c.type, c.format, c.filter) == c.fc);
    }
}

TEST_CASE("convolution command operands within the d100's limits") {
    // 255 * 257 = 65535 is the largest area taken, and the width of 257 shows that the limit is on
    // the product and not on one side. A refusal would throw and fail the case, so the call needs
    // no CHECK around it.
    check_conv_output_area("c", "Conv2D", {1, 8, 255, 257});
    CHECK_FAILS_WITH(check_conv_output_area("c", "Conv2D", {1, 8, 256, 256}), ErrorKind::Assertion,
                     "[ERROR] c Conv2D can't support output height * width > 65535: [1, 8, 256, 256]");
    CHECK_FAILS_WITH(check_conv_output_area("x", "Conv2DAdd", {1, 16, 256, 256}), ErrorKind::Assertion,
                     "[ERROR] x Conv2DAdd can't support output height * width > 65535: [1, 16, 256, 256]");
    // The result is ordered O, I, H, W with the dilated extents: (3 - 1) * 5 + 1 = 11. Dilation 6
    // gives 13 and is refused below.
    CHECK(conv_filter_dims("c", "Conv2D", {3, 3, 8, 16}, 5, 5) == Dims{16, 8, 11, 11});
    CHECK_FAILS_WITH(conv_filter_dims("c", "Conv2D", {3, 3, 8, 16}, 6, 1), ErrorKind::Assertion,
                     "[ERROR] c Conv2D can't support filter shape: [16, 8, 13, 3]");
    // An undilated height of 12 is refused too, so the limit applies to the final extent however
    // it came about; 11 above was still taken.
    CHECK_FAILS_WITH(conv_filter_dims("c", "Conv2DAdd", {12, 3, 8, 16}, 1, 1), ErrorKind::Assertion,
                     "[ERROR] c Conv2DAdd can't support filter shape: [16, 8, 12, 3]");
}

TEST_CASE("pooling shapes") {
    PoolShape s = pool_shape({"p", "NHWC", "SAME", {1, 5, 5, 3}, {1, 2, 2, 1}, {1, 2, 2, 1}});
    CHECK(s.shape == Dims{1, 3, 3, 3});
    // ceil(5 / 2) = 3 positions need (3 - 1) * 2 + 2 = 6 rows from an input of 5, so one row is
    // added, after the input.
    CHECK(s.pads == std::array<int64_t, 4>{0, 1, 0, 1});
    CHECK((s.cpu_npu && s.need_expand && s.nhwc == 1));
    s = pool_shape({"p", "NCHW", "SAME", {1, 8, 4, 4}, {1, 1, 2, 2}, {1, 1, 2, 2}});
    CHECK((s.shape == Dims{1, 8, 2, 2} && !s.cpu_npu && !s.need_expand && s.nhwc == 0));
    s = pool_shape({"p", "NCHW", "SAME", {1, 1, 4, 4}, {1, 1, 3, 3}, {1, 1, 1, 1}});
    // The input is already channel first, yet the step is cpu_npu because of its padding: (4 - 1)
    // * 1 + 3 - 4 = 2, one on each side.
    CHECK((s.pads == std::array<int64_t, 4>{1, 1, 1, 1} && s.cpu_npu));
    // ceil(7 / 4) = 2 positions span (2 - 1) * 4 + 1 = 5 of 7 rows; the negative remainder has to
    // become 0 padding.
    CHECK(pool_shape({"p", "NCHW", "SAME", {1, 1, 7, 7}, {1, 1, 1, 1}, {1, 1, 4, 4}}).pads ==
          std::array<int64_t, 4>{0, 0, 0, 0});
    CHECK(pool_shape({"p", "NCHW", "VALID", {1, 1, 5, 4}, {1, 1, 2, 4}, {1, 1, 2, 1}}).shape == Dims{1, 1, 2, 1});
    s = pool_shape({"p", "NHWC", "VALID", {1, 6, 6, 1}, {1, 2, 2, 1}, {1, 2, 2, 1}});
    // With one channel, NHWC and NCHW hold the elements in the same order, and VALID adds no
    // padding, so neither the MCU step nor a companion is needed although nhwc is 1.
    CHECK((!s.cpu_npu && !s.need_expand && s.nhwc == 1));
    CHECK(pool_shape({"p", "NHWC", "VALID", {1, 8, 8, 16}, {1, 2, 2, 1}, {1, 2, 2, 1}}).shape == Dims{1, 4, 4, 16});
    CHECK_FAILS_WITH(pool_shape({"p", "NHWC", "VALID", {1, 2, 2, 1}, {1, 3, 3, 1}, {1, 1, 1, 1}}), ErrorKind::Assertion,
                     "[ERROR] p H VALID window 3 is larger than the input 2");
    CHECK_FAILS_WITH(pool_shape({"p", "NHWC", "SAME", {1, 2, 2, 1}, {1, 1, 1, 1}, {1, 1, 0, 1}}), ErrorKind::Assertion,
                     "[ERROR] p W stride 0 must be at least 1");
    CHECK_FAILS_WITH(pool_shape({"p", "NHWC", "SAME", {2, 2, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}}), ErrorKind::Assertion,
                     "[ERROR] p MaxPool input0 shape error: rank 3, where pooling takes rank 4");
}

TEST_CASE("Pad: amounts, output and the view the plane copy reads") {
    struct Case {
        Dims input;
        std::vector<std::array<int64_t, 2>> pairs;
        std::array<int64_t, 4> pads;
        Dims shape, view;
    };
    // Pads are top, bottom, left, right of the plane in the view. When NHWC height and width are
    // both padded, width and channels fold into one row: 5 * 3 = 15 elements, and 2 columns on a
    // side become 2 * 3 = 6. The last row pads entry 2 alone, which also fits channel first, so
    // its view stays unfolded.
    const std::vector<Case> cases = {
        {{5}, {{2, 3}}, {0, 0, 2, 3}, {10}, {1, 1, 1, 5}},
        {{4, 6}, {{1, 1}, {2, 2}}, {1, 1, 2, 2}, {6, 10}, {1, 1, 4, 6}},
        {{2, 4, 6}, {{0, 0}, {1, 2}, {3, 4}}, {1, 2, 3, 4}, {2, 7, 13}, {1, 2, 4, 6}},
        {{1, 3, 4, 5}, {{0, 0}, {0, 0}, {1, 1}, {2, 2}}, {1, 1, 2, 2}, {1, 3, 6, 9}, {1, 3, 4, 5}},
        {{1, 4, 5, 3}, {{0, 0}, {1, 1}, {2, 2}, {0, 0}}, {1, 1, 6, 6}, {1, 6, 9, 3}, {1, 1, 4, 15}},
        {{1, 4, 5, 3}, {{0, 0}, {0, 0}, {1, 1}, {0, 0}}, {1, 1, 0, 0}, {1, 4, 7, 3}, {1, 4, 5, 3}},
    };
    for (const Case& c : cases) {
        CAPTURE(dims_text(c.input));
        const PadPlan p = pad_plan("p", c.input, c.pairs);
        CHECK(p.pads == c.pads);
        CHECK(p.shape == c.shape);
        CHECK(p.view == c.view);
    }
    CHECK_FAILS_WITH(pad_plan("p", {1, 1, 1, 1, 1}, std::vector<std::array<int64_t, 2>>(5, {0, 0})),
                     ErrorKind::Assertion, "[ERROR] p Pad input_ops[1].shape[0] is 5, but only supports 1-4D");
    // One pair is needed per input dimension; here three pairs meet a rank of 4.
    CHECK_FAILS_WITH(pad_plan("p", {2, 2, 2, 2}, {{0, 0}, {0, 0}, {0, 0}}), ErrorKind::Assertion,
                     "[ERROR] p Pad input_ops[1] error!");
    CHECK_FAILS_WITH(pad_plan("p", {2, 2, 2}, {{1, 0}, {0, 0}, {0, 0}}), ErrorKind::Assertion,
                     "[ERROR] p Pad 3D only support pad dim[1,2]");
    // Entries 1 and 3 are padded together, which matches neither the channel-first plane (2 and 3)
    // nor the channel-last one (1 and 2).
    CHECK_FAILS_WITH(pad_plan("p", {2, 2, 2, 2}, {{0, 0}, {1, 0}, {0, 0}, {0, 1}}), ErrorKind::Assertion,
                     "[ERROR] p Pad 4D only support NCHW and NHWC");
    CHECK_FAILS_WITH(pad_plan("p", {2, 6}, {{0, 0}, {-1, 0}}), ErrorKind::Assertion,
                     "[ERROR] p Pad paddings must not be negative");
}

TEST_CASE("the transposed convolution's spread plane") {
    struct Case {
        int64_t in, stride, kernel, out, plane, offset;
    };
    // the larger half of odd spare rows lies before the input, as in TensorFlow's gradient
    // of a convolution; the offset stops at kernel - 1
    for (const Case& c : std::vector<Case>{{16, 2, 3, 32, 34, 2},
                                           {10, 1, 5, 14, 18, 4},
                                           {16, 2, 3, 40, 42, 2},
                                           {7, 1, 3, 7, 9, 1},
                                           {5, 2, 5, 10, 14, 3}}) {
        // The plane is out + kernel - 1 and the stretched input spans (in - 1) * stride + 1. For
        // 16, 2, 3, 32 that is 34 and 31; of the 3 spare rows 2 go before. With out 40 the plane
        // is 42, and half of the 11 spare rows would be 6, which is capped at 3 - 1 = 2.
        const SpreadAxis a = spread_axis("t", "H", c.in, c.stride, c.kernel, c.out);
        CHECK(a.plane == c.plane);
        CHECK(a.offset == c.offset);
    }
    // The plane of 20 + 3 - 1 = 22 cannot hold the 31 positions of the stretched input, so there
    // would be a negative number of spare columns.
    CHECK_FAILS_WITH(spread_axis("t", "W", 16, 2, 3, 20), ErrorKind::Assertion,
                     "[ERROR] t Conv2DBackpropInput W: the input of 16 stretched by stride 2 spans 31, more than the "
                     "plane of 22");
    // the turned filter, result channel outermost: [2, 2, 1, 2] holds (row, col, 0, i)
    const std::vector<double> hwio = {1, 2, 3, 4, 5, 6, 7, 8};
    // Input channel 0 holds 1, 3, 5, 7 over the kernel positions and channel 1 holds 2, 4, 6, 8.
    // The half turn reverses each run, and the runs stay separate, one after the other.
    CHECK(transposed_filter({2, 2, 1, 2}, hwio.data(), hwio.size()) == std::vector<double>{7, 5, 3, 1, 8, 6, 4, 2});
}
