// The arithmetic of the fusion patterns, on plain values: the batch-norm parameters
// folded into one scale and one offset and the SELU negative branch's move constant.
// Header-only: both fold modules use it and no module links another.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "lowering/ops/batch_norm_statistics.hpp"

namespace npu::folds {

// -scale * alpha of SELU rounded to single precision, as a split SELU graph holds it.
constexpr double SELU_NEG_SCALE_ALPHA = -1.7580993175506592;

struct FoldedNorm {
    std::vector<double> scale, offset;
};

// scale' = gamma / sqrt(var + eps); offset' = beta - mean * gamma / sqrt(var + eps), in
// double steps through the root; each parameter one value per channel or one value for all
// channels.
inline FoldedNorm folded_norm(const std::vector<double>& gamma, const std::vector<double>& beta,
                              const std::vector<double>& mean, const std::vector<double>& var, double epsilon,
                              const std::string& name) {
    size_t n = 0;
    for (const auto* p : {&gamma, &beta, &mean, &var}) n = std::max(n, p->size());
    for (const auto* p : {&gamma, &beta, &mean, &var})
        if (p->size() != n && p->size() != 1)
            fail("[ERROR] " + name + " FusedBatchNorm scale, offset, mean and variance must have one value per channel");
    auto every = [n](const std::vector<double>& v) { return v.size() == n ? v : std::vector<double>(n, v[0]); };
    lower::ops::FoldedStatistics f = lower::ops::fold_batch_norm(
        {every(gamma), every(beta), every(mean), every(var), epsilon}, lower::ops::StatisticsRounding::DoubleThroughRoot);
    return FoldedNorm{std::move(f.factor), std::move(f.addend)};
}

// The move constant of a SELU's negative branch for an input of fraction length q:
// it shifts the branch into the look-up table's range when the model is quantised.
inline double selu_move_constant(bool quant_info, int64_t q) {
    if (!quant_info) return 0.0;
    if (q >= 0 && q <= 13) return 127.0 / 64.0;
    if (q == 14 || q == 15) return 127.0 / 128.0;
    fail("[BUG] The Q value of Selu input is error! Q = " + std::to_string(q));
}

}  // namespace npu::folds
