// The extent of a sliding window along one axis as TensorFlow computes it for "SAME"
// padding: the output length and the zero rows (or columns) added before and after.
// Plain C++, shared by the convolution and pooling shape steps and the graph rewrite
// that makes a depthwise convolution's padding explicit, so all of them pad alike.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu {

struct WindowPadding {
    int64_t out = 0;     // output length: ceil(input / stride)
    int64_t before = 0;  // zeros before the input (the smaller half)
    int64_t after = 0;   // zeros after it (an odd total puts the extra one here)
};

// The window spans `kernel` input elements once dilated: (size - 1) * dilation + 1.
inline int64_t dilated_extent(int64_t size, int64_t dilation) {
    return checked_add(checked_mul(checked_sub(size, 1), dilation), 1);
}

// "SAME" padding of an input of length `input` under a window of `extent` elements
// moved by `stride`. Both `extent` and `stride` are at least 1, `input` at least 0.
inline WindowPadding same_padding(int64_t input, int64_t extent, int64_t stride) {
    if (stride < 1 || extent < 1 || input < 0)
        fail_value("same_padding: input " + std::to_string(input) + ", window " + std::to_string(extent) +
                   ", stride " + std::to_string(stride) + " out of range");
    WindowPadding p;
    p.out = input / stride + (input % stride != 0 ? 1 : 0);
    const int64_t total =
        std::max<int64_t>(0, checked_sub(checked_add(checked_mul(p.out - 1, stride), extent), input));
    p.before = total / 2;
    p.after = total - p.before;
    return p;
}

}  // namespace npu
