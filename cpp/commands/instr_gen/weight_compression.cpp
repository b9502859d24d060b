/*
 * Rounds weights to fp16 and keeps the non-zero ones, marking their places in a bit mask.
 */
#include "weight_compression.hpp"

#include <algorithm>

#include "common/fp16.hpp"

namespace npu::instr::compression {

Compressed compress(const std::vector<double>& weights, const double* min, const double* max) {
    Compressed out;
    // Rounds up: 20 weights need 2 mask words.
    out.mask.assign((weights.size() + 15) / 16, 0);
    for (size_t i = 0; i < weights.size(); ++i) {
        double w = weights[i];
        if (min && max) w = std::min(std::max(w, *min), *max);
        const uint16_t half = fp16::from_float(static_cast<float>(w));
        // Tested after rounding, so a weight like 1e-9 is dropped too.
        if ((half & 0x7FFF) == 0) continue;  // +0 and -0 are skipped
        out.mask[i / 16] = static_cast<uint16_t>(out.mask[i / 16] | (1u << (i % 16)));
        out.values.push_back(half);
    }
    return out;
}

}  // namespace npu::instr::compression
