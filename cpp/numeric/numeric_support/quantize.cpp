#include "quantize.hpp"

#include <cmath>
#include <cstring>

#include "common/errors.hpp"

namespace npu::quantize {

void quantize(const double* values, size_t n, double scale, int bits, int64_t* out) {
    const double upper = std::ldexp(1.0, bits - 1) - 1.0;
    const double lower = -std::ldexp(1.0, bits - 1);
    for (size_t i = 0; i < n; ++i) {
        double q = scale == 0.0 ? values[i] : values[i] / scale;
        if (!(q < upper)) q = upper;  // also NaN
        if (!(q > lower)) q = lower;
        out[i] = static_cast<int64_t>(std::nearbyint(q));  // default rounding: ties to even
    }
}

uint32_t float_to_uint(double value) {
    const float f = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

}  // namespace npu::quantize
