// The extent of a sliding window along one axis as TensorFlow computes it for "SAME"
// padding: the output length and the zero rows (or columns) added before and after.
// Plain C++, shared by the convolution and pooling shape steps and the graph rewrite
// that makes a depthwise convolution's padding explicit, so all of them pad alike; and
// the padding mode of a dilated convolution written as a space-to-batch chain, shared
// by the d180 dilation folds and the TensorFlow driver's load-time rewrite.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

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

// TensorFlow writes a dilated convolution (tf.nn.convolution, atrous_conv2d, Keras with a
// dilation rate) as SpaceToBatchND(block, paddings) -> the convolution with stride 1 and
// "VALID" padding -> BatchToSpaceND(block, crops). Along each spatial axis the chain reads
// the input through a window dilated by the block, over `paddings - crops` zeros before
// and after the input, so it is one convolution dilated by the block when those zeros are
// TensorFlow's "SAME" zeros on both axes, or none on both.
struct SpaceToBatchChain {
    std::vector<int64_t> scatter_block;  // SpaceToBatchND's block shape: [bh, bw]
    std::vector<int64_t> paddings;       // its paddings: top, bottom, left, right
    std::vector<int64_t> gather_block;   // BatchToSpaceND's block shape
    std::vector<int64_t> crops;          // its crops: top, bottom, left, right
    std::vector<int64_t> kernel;         // the filter's height and width
};

// "SAME" or "VALID" for the one convolution with dilations [1, bh, bw, 1] that computes
// what the chain computes, or nullptr when there is none: blocks that differ or are not
// two entries of at least 1, paddings or crops that are not four counts of at least 0,
// a window that is empty, or zeros that are neither mode (a window of one element takes
// none either way, which is "VALID").
inline const char* space_to_batch_padding(const SpaceToBatchChain& c) {
    if (c.scatter_block.size() != 2 || c.gather_block != c.scatter_block || c.paddings.size() != 4 ||
        c.crops.size() != 4 || c.kernel.size() != 2)
        return nullptr;
    bool same = true, valid = true;
    for (size_t axis = 0; axis < 2; ++axis) {
        const int64_t block = c.scatter_block[axis], size = c.kernel[axis];
        if (block < 1 || size < 1) return nullptr;
        for (size_t side = 2 * axis; side < 2 * axis + 2; ++side)
            if (c.paddings[side] < 0 || c.crops[side] < 0) return nullptr;
        const int64_t before = checked_sub(c.paddings[2 * axis], c.crops[2 * axis]);
        const int64_t after = checked_sub(c.paddings[2 * axis + 1], c.crops[2 * axis + 1]);
        const int64_t extent = dilated_extent(size, block);
        // Under stride 1 the SAME zeros depend on the window alone: extent - 1 in all.
        const WindowPadding p = same_padding(extent, extent, 1);
        same = same && before == p.before && after == p.after;
        valid = valid && before == 0 && after == 0;
    }
    return valid ? "VALID" : same ? "SAME" : nullptr;
}

}  // namespace npu
