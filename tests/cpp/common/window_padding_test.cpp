// "SAME" padding of one axis, the values TensorFlow gives (tf.nn.conv2d and
// tf.nn.depthwise_conv2d pad alike).
#include <cstdint>
#include <limits>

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
