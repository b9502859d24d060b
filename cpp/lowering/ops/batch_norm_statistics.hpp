// A batch norm's statistics folded into one factor and one addend per channel, written once
// for every fold that needs them (the BN command's constants, the operator-graph folds, the
// GraphDef load's fold, the TorchScript fold). Header-only, plain C++: the fold modules use
// it and no module links another.
//
// The folds agree on the values and differ in their rounding, which each caller names: the
// images keep the values each fold has always given, so the precision of the steps and the
// order of the addend's steps are the caller's, never this file's choice.
#pragma once

#include <cmath>
#include <vector>

#include "common/errors.hpp"

namespace npu::lower::ops {

// factor = scale / sqrt(variance + epsilon), then the addend in one of two orders: from the
// factor, offset + (bias - mean) * factor; or through the root,
// scale * (bias - mean) / sqrt(variance + epsilon) + offset. Without a bias, offset - mean *
// factor and -(mean * scale) / root + offset. Every step is rounded to float32 (Single) or
// kept in double (Double).
enum class StatisticsRounding {
    SingleFromFactor,   // the BN command's multiplier and addend: float32 data, as the frameworks normalise it
    DoubleFromFactor,   // the GraphDef load's fold (its addend then stored as float32)
    SingleThroughRoot,  // the TorchScript fold of float32 parameters
    DoubleThroughRoot,  // the operator-graph folds, the TorchScript fold of float64 parameters
};

// A batch norm's per-channel statistics and, for a fold into a layer with a bias, that bias;
// one value per channel each.
struct BatchNormStatistics {
    const std::vector<double>& scale;     // gamma
    const std::vector<double>& offset;    // beta
    const std::vector<double>& mean;
    const std::vector<double>& variance;
    double epsilon;
    const std::vector<double>* bias = nullptr;  // the layer's bias, or none
};

struct FoldedStatistics {
    std::vector<double> factor, addend;  // exact float32 values under a Single rounding
};

namespace detail {

template <class T>
FoldedStatistics fold_statistics_in(const BatchNormStatistics& s, bool through_root) {
    const size_t c = s.scale.size();
    FoldedStatistics f{std::vector<double>(c), std::vector<double>(c)};
    const T eps = static_cast<T>(s.epsilon);
    for (size_t i = 0; i < c; ++i) {
        const T scale = static_cast<T>(s.scale[i]), mean = static_cast<T>(s.mean[i]);
        const T offset = static_cast<T>(s.offset[i]);
        const T root = static_cast<T>(std::sqrt(static_cast<T>(static_cast<T>(s.variance[i]) + eps)));
        const T factor = static_cast<T>(scale / root);
        f.factor[i] = factor;
        if (!through_root) {
            f.addend[i] = s.bias ? static_cast<T>(offset + static_cast<T>(static_cast<T>(static_cast<T>((*s.bias)[i]) - mean) * factor))
                                 : static_cast<T>(offset - static_cast<T>(mean * factor));
        } else {
            const T product = s.bias ? static_cast<T>(scale * static_cast<T>(static_cast<T>((*s.bias)[i]) - mean))
                                     : static_cast<T>(-static_cast<T>(mean * scale));
            f.addend[i] = static_cast<T>(static_cast<T>(product / root) + offset);
        }
    }
    return f;
}

}  // namespace detail

// The factor and the addend of every channel, rounded as `rounding` says. Statistics of
// unequal lengths are an internal fault: every caller checks its node's first.
inline FoldedStatistics fold_batch_norm(const BatchNormStatistics& s, StatisticsRounding rounding) {
    const size_t c = s.scale.size();
    if (s.offset.size() != c || s.mean.size() != c || s.variance.size() != c || (s.bias && s.bias->size() != c))
        fail("[BUG] batch-norm statistics of unequal lengths");
    switch (rounding) {
        case StatisticsRounding::SingleFromFactor: return detail::fold_statistics_in<float>(s, false);
        case StatisticsRounding::DoubleFromFactor: return detail::fold_statistics_in<double>(s, false);
        case StatisticsRounding::SingleThroughRoot: return detail::fold_statistics_in<float>(s, true);
        case StatisticsRounding::DoubleThroughRoot: return detail::fold_statistics_in<double>(s, true);
    }
    fail("[BUG] unknown batch-norm rounding");
}

}  // namespace npu::lower::ops
