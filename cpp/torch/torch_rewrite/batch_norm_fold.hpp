// The arithmetic of folding a batch norm into the layer that feeds it. Plain C++.
#pragma once

#include <cstddef>
#include <vector>

namespace npu::torch_rewrite {

// A batch norm's per-channel statistics and the layer's bias (zeros when it has none),
// C elements each, in the stored element type.
template <class T>
struct BatchNormParams {
    const T* scale;     // gamma
    const T* shift;     // beta
    const T* mean;      // running mean
    const T* variance;  // running variance
    const T* bias;      // the layer's bias
    size_t channels;
    double eps;
};

// The per-channel factor of the weight, scale / sqrt(variance + eps), and the folded
// bias, scale × (bias − mean) / sqrt(variance + eps) + shift: each operation in T, eps
// rounded to T first, the product with the scale taken before the division.
template <class T>
struct FoldedBatchNorm {
    std::vector<T> factor;
    std::vector<T> bias;
};

template <class T>
FoldedBatchNorm<T> fold_batch_norm(const BatchNormParams<T>& p);

// `weight` (C rows of `row_size` elements, row-major) with row c multiplied by factor[c],
// written to `out` (C x row_size elements).
template <class T>
void scale_rows(const T* weight, size_t channels, size_t row_size, const std::vector<T>& factor, T* out);
template <class T>
std::vector<T> scaled_rows(const T* weight, size_t channels, size_t row_size, const std::vector<T>& factor);

}  // namespace npu::torch_rewrite
