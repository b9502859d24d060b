// Symmetric quantisation and scale words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu::quantize {


// round-half-even(clamp(v / scale)) into [-2^(bits-1), 2^(bits-1) - 1]; a scale of 0 does not divide.
// NaN and +inf become the upper bound, -inf the lower bound.
void quantize(const double* values, size_t n, double scale, int bits, int64_t* out);

// IEEE 754 binary32 bit pattern of a number, rounded to nearest even.
uint32_t float_to_uint(double value);

}  // namespace npu::quantize
