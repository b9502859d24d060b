// The arithmetic of the PyTorch fusion patterns on plain values: the start and end lists
// of a chain of one-dimension slices, and the bias-size test of the MatMul-plus-bias
// fold. (The batch-norm factors are the TensorFlow folds' fold_batch_norm.) Header-only:
// the fold module and the C++ tests include it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace npu::folds {

// One slice of a chain: dimension `dim` (negative: counted from the last) from `start` up
// to, not including, `end`.
struct SliceCut {
    int64_t dim = 0, start = 0, end = 0;
};

// The range of every dimension that a chain of slices keeps.
struct SliceBox {
    std::vector<int64_t> start, end;
};

namespace detail {
// A bound as PyTorch's slicing reads it against a length: negative counted from the end,
// then clamped to [0, length].
inline int64_t resolved(int64_t bound, int64_t length) {
    if (bound < 0) bound = bound < -length ? 0 : bound + length;
    return std::min(bound, length);
}
}  // namespace detail

// The ranges of `chain` on a tensor of `shape`, in chain order. A dimension no slice cuts
// keeps 0 up to its length; the first slice of a dimension gives its bounds as they are.
// A later slice of a dimension already cut counts from the start of the range before it:
// both are resolved as PyTorch resolves them and composed ((1, 2, 10) then (1, 1, 3) on
// [4, 10] keep dimension 1 from 3 up to 5). A dimension outside the shape's rank is an
// index error.
inline SliceBox slice_box(const std::vector<int64_t>& shape, const std::vector<SliceCut>& chain) {
    const int64_t rank = static_cast<int64_t>(shape.size());
    SliceBox box{std::vector<int64_t>(shape.size(), 0), shape};
    std::vector<bool> cut(shape.size(), false);
    for (const SliceCut& s : chain) {
        if (s.dim < -rank || s.dim >= rank)
            fail_index("list assignment index out of range: slice dimension " + std::to_string(s.dim) + " of a " +
                       std::to_string(rank) + "-dimensional tensor");
        const size_t d = static_cast<size_t>(s.dim < 0 ? s.dim + rank : s.dim);
        if (!cut[d]) {
            box.start[d] = s.start;
            box.end[d] = s.end;
            cut[d] = true;
            continue;
        }
        const int64_t from = detail::resolved(box.start[d], shape[d]);
        const int64_t to = std::max(from, detail::resolved(box.end[d], shape[d]));
        const int64_t length = to - from;
        box.start[d] = from + detail::resolved(s.start, length);
        box.end[d] = std::max(box.start[d], from + detail::resolved(s.end, length));
    }
    return box;
}

// Whether a bias of `bias_shape` adds one value per output channel of a weight of
// `weight_shape` ([..., K, N]): its element count is N (an empty shape counts one).
inline bool bias_fits_weight(const std::vector<int64_t>& weight_shape, const std::vector<int64_t>& bias_shape) {
    if (weight_shape.empty()) return false;
    int64_t n = 1;
    for (int64_t d : bias_shape) n *= d;
    return n == weight_shape.back();
}

}  // namespace npu::folds
