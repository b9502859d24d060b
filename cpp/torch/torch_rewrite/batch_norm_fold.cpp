#include "batch_norm_fold.hpp"

#include <cmath>

namespace npu::torch_rewrite {

template <class T>
FoldedBatchNorm<T> fold_batch_norm(const BatchNormParams<T>& p) {
    FoldedBatchNorm<T> out;
    out.factor.resize(p.channels);
    out.bias.resize(p.channels);
    const T eps = static_cast<T>(p.eps);
    for (size_t c = 0; c < p.channels; ++c) {
        const T root = static_cast<T>(std::sqrt(static_cast<T>(p.variance[c] + eps)));
        out.factor[c] = static_cast<T>(p.scale[c] / root);
        const T product = static_cast<T>(p.scale[c] * static_cast<T>(p.bias[c] - p.mean[c]));
        out.bias[c] = static_cast<T>(static_cast<T>(product / root) + p.shift[c]);
    }
    return out;
}

template <class T>
void scale_rows(const T* weight, size_t channels, size_t row_size, const std::vector<T>& factor, T* out) {
    for (size_t c = 0; c < channels; ++c)
        for (size_t i = 0; i < row_size; ++i) out[c * row_size + i] = static_cast<T>(factor[c] * weight[c * row_size + i]);
}

template <class T>
std::vector<T> scaled_rows(const T* weight, size_t channels, size_t row_size, const std::vector<T>& factor) {
    std::vector<T> out(channels * row_size);
    scale_rows(weight, channels, row_size, factor, out.data());
    return out;
}

template FoldedBatchNorm<float> fold_batch_norm(const BatchNormParams<float>&);
template FoldedBatchNorm<double> fold_batch_norm(const BatchNormParams<double>&);
template void scale_rows(const float*, size_t, size_t, const std::vector<float>&, float*);
template void scale_rows(const double*, size_t, size_t, const std::vector<double>&, double*);
template std::vector<float> scaled_rows(const float*, size_t, size_t, const std::vector<float>&);
template std::vector<double> scaled_rows(const double*, size_t, size_t, const std::vector<double>&);

}  // namespace npu::torch_rewrite
