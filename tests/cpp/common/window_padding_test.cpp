// "SAME" padding of one axis, the values TensorFlow gives (tf.nn.conv2d and
// tf.nn.depthwise_conv2d pad alike).
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/window_padding.hpp"
#include "test_support.hpp"

using npu::ErrorKind;

TEST_CASE("same padding: output length and the zeros before and after") {
    struct Case {
        int64_t input, extent, stride, out, before, after;
    };
    const Case cases[] = {
        {112, 3, 1, 112, 1, 1},  // stride 1: extent - 1 zeros, whatever the input
        {7, 3, 2, 4, 1, 1},      // odd input, stride 2
        {8, 3, 2, 4, 0, 1},      // even input, stride 2: the odd zero goes after
        {8, 1, 2, 4, 0, 0},      // a window of one needs none
        {5, 5, 1, 5, 2, 2},      // a 3-tap window dilated by 2
        {1, 7, 4, 1, 3, 3},      // window larger than the input
        {10, 2, 3, 4, 0, 1},
        {9, 4, 3, 3, 0, 1},
        {3, 2, 5, 1, 0, 0},      // stride beyond the input: no padding needed
    };
    for (const Case& c : cases) {
        CAPTURE(c.input);
        CAPTURE(c.extent);
        CAPTURE(c.stride);
        const npu::WindowPadding p = npu::same_padding(c.input, c.extent, c.stride);
        CHECK(p.out == c.out);
        CHECK(p.before == c.before);
        CHECK(p.after == c.after);
    }
}

TEST_CASE("same padding refuses what has no window and dilation is checked") {
    CHECK_FAILS_WITH(npu::same_padding(8, 3, 0), ErrorKind::Value, "stride 0");
    CHECK_FAILS_WITH(npu::same_padding(8, 0, 1), ErrorKind::Value, "window 0");
    CHECK(npu::dilated_extent(3, 2) == 5);
    CHECK(npu::dilated_extent(1, 7) == 1);
    CHECK_FAILS_WITH(npu::dilated_extent(std::numeric_limits<int64_t>::max(), 2), ErrorKind::Overflow, "64 bits");
}

TEST_CASE("space-to-batch chain: the one dilated convolution's padding mode") {
    // Paddings and crops as tf.nn.convolution writes them (input sizes in the comments).
    struct Case {
        std::vector<int64_t> block, paddings, crops, kernel;
        const char* mode;
    };
    const Case cases[] = {
        {{2, 2}, {2, 3, 2, 3}, {0, 1, 0, 1}, {3, 3}, "SAME"},   // 13 x 11, rate 2
        {{2, 2}, {0, 1, 0, 1}, {0, 1, 0, 1}, {3, 3}, "VALID"},  // 13 x 11, rate 2
        {{2, 2}, {2, 2, 2, 2}, {0, 0, 0, 0}, {3, 3}, "SAME"},   // 16 x 16
        {{2, 3}, {2, 2, 3, 3}, {0, 0, 0, 0}, {3, 3}, "SAME"},   // unequal rates
        {{2, 2}, {4, 4, 4, 4}, {0, 0, 0, 0}, {5, 5}, "SAME"},   // a 5-tap window
        {{3, 3}, {3, 3, 3, 3}, {0, 0, 0, 0}, {3, 3}, "SAME"},
        {{2, 2}, {3, 3, 3, 3}, {1, 1, 1, 1}, {3, 3}, "SAME"},   // zeros net of the crops
        {{2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1}, "VALID"},  // a 1x1 window: no zeros either way
        {{2, 2}, {1, 1, 1, 1}, {0, 0, 0, 0}, {3, 3}, nullptr},  // one zero each side: neither
        {{2, 2}, {2, 2, 0, 0}, {0, 0, 0, 0}, {3, 3}, nullptr},  // SAME on one axis, VALID on the other
        {{2, 2}, {2, 2, 2, 2}, {2, 0, 0, 0}, {3, 3}, nullptr},  // crops eat the zeros before
        {{2, 2}, {2, 2, 2, 2}, {0, 0, 0, 0}, {0, 3}, nullptr},  // an empty window
        {{2, 0}, {2, 2, 0, 0}, {0, 0, 0, 0}, {3, 3}, nullptr},  // a block entry below 1
        {{2, 2}, {2, -2, 2, 2}, {0, -4, 0, 0}, {3, 3}, nullptr},  // negative counts
        {{2, 2}, {2, 2, 2}, {0, 0, 0, 0}, {3, 3}, nullptr},     // paddings of the wrong length
        {{2}, {2, 2}, {0, 0}, {3}, nullptr},                    // one spatial axis
    };
    for (const Case& c : cases) {
        CAPTURE(c.paddings[0]);
        CAPTURE(c.kernel[0]);
        const char* mode = npu::space_to_batch_padding({c.block, c.paddings, c.block, c.crops, c.kernel});
        if (c.mode)
            CHECK(mode == std::string(c.mode));
        else
            CHECK(mode == nullptr);
    }
    // The BatchToSpaceND gathers with the block the SpaceToBatchND scattered with.
    CHECK(npu::space_to_batch_padding({{2, 2}, {2, 2, 2, 2}, {2, 3}, {0, 0, 0, 0}, {3, 3}}) == nullptr);
}
