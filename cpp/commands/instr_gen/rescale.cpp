/*
 * Encodes rescale factors as exponent and mantissa, taking the smallest exponent that fits to keep
 * the most mantissa bits.
 */
#include "rescale.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "common/errors.hpp"

namespace npu::instr::rescale {
namespace {

void check_bits(int bits) {
    if (bits != 8 && bits != 16) fail("[BUG] rescale bits " + std::to_string(bits) + " not supported");
}

std::string text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

Encoded encode_output(double s, int bits) {
    check_bits(bits);
    for (int k = 0; k < bits; ++k) {
        // For s = 0.5 and 8 bits, 64 <= 2^6 gives k = 6 and mantissa 256 - 1 = 255. Written
        // negated so that NaN fits no k.
        if (!(std::ldexp(s, bits - 1) <= std::ldexp(1.0, k))) continue;
        const int64_t mantissa = static_cast<int64_t>(std::floor(std::ldexp(s, 2 * bits - 1 - k))) - 1;
        // Reached for zero, whose mantissa would be -1.
        if (mantissa < 0) break;
        return {k, mantissa};
    }
    fail("[ERROR] output rescale " + text(s) + " has no encoding for " + std::to_string(bits) +
         "-bit data: it must lie in (0, 1]");
}

Encoded encode_bias(double d, int bits) {
    check_bits(bits);
    // For d = 3 and 8 bits, k = 2 and the mantissa is 3 x 2^5 = 96.
    if (d >= 0.0) {
        for (int k = 0; k < bits; ++k)
            if (d <= std::ldexp(1.0, k))
                return {k, static_cast<int64_t>(std::floor(std::ldexp(d, bits - 1 - k)))};
    }
    fail("[ERROR] bias rescale " + text(d) + " has no encoding for " + std::to_string(bits) + "-bit data: it must lie in [0, " +
         std::to_string(1 << (bits - 1)) + "]");
}

}  // namespace npu::instr::rescale
