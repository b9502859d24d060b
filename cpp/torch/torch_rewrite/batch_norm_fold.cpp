/*
 * Widens a batch norm's statistics to double, runs the lowering's own fold on them with a rounding
 * mode chosen by T, and narrows the results back to T. The factor it returns then scales the
 * weight row by row, into the caller's buffer or a new vector.
 */
#include "batch_norm_fold.hpp"

#include <type_traits>

#include "lowering/ops/batch_norm_statistics.hpp"

namespace npu::torch_rewrite {

template <class T>
FoldedBatchNorm<T> fold_batch_norm(const BatchNormParams<T>& p) {
    // Reads p.channels elements from every pointer, the bias included, so a layer without a bias
    // must pass zeros rather than null.
    auto doubles = [&](const T* v) { return std::vector<double>(v, v + p.channels); };
    const std::vector<double> scale = doubles(p.scale), shift = doubles(p.shift), mean = doubles(p.mean),
                              variance = doubles(p.variance), bias = doubles(p.bias);
    // each step in the parameters' own type, through the root
    const lower::ops::FoldedStatistics f = lower::ops::fold_batch_norm(
        {scale, shift, mean, variance, p.eps, &bias},
        std::is_same_v<T, float> ? lower::ops::StatisticsRounding::SingleThroughRoot
                                 : lower::ops::StatisticsRounding::DoubleThroughRoot);
    return FoldedBatchNorm<T>{std::vector<T>(f.factor.begin(), f.factor.end()),
                              std::vector<T>(f.addend.begin(), f.addend.end())};
}

template <class T>
void scale_rows(const T* weight, size_t channels, size_t row_size, const std::vector<T>& factor, T* out) {
    // With row_size 3, element 1 of row 2 is index 7 in both buffers; factor needs at least
    // `channels` entries.
    for (size_t c = 0; c < channels; ++c)
        for (size_t i = 0; i < row_size; ++i) out[c * row_size + i] = static_cast<T>(factor[c] * weight[c * row_size + i]);
}

template <class T>
std::vector<T> scaled_rows(const T* weight, size_t channels, size_t row_size, const std::vector<T>& factor) {
    std::vector<T> out(channels * row_size);
    scale_rows(weight, channels, row_size, factor, out.data());
    return out;
}

// The template bodies are visible only here, so another element type needs its own instantiations
// below or its callers fail to link.
template FoldedBatchNorm<float> fold_batch_norm(const BatchNormParams<float>&);
template FoldedBatchNorm<double> fold_batch_norm(const BatchNormParams<double>&);
template void scale_rows(const float*, size_t, size_t, const std::vector<float>&, float*);
template void scale_rows(const double*, size_t, size_t, const std::vector<double>&, double*);
template std::vector<float> scaled_rows(const float*, size_t, size_t, const std::vector<float>&);
template std::vector<double> scaled_rows(const double*, size_t, size_t, const std::vector<double>&);

}  // namespace npu::torch_rewrite
