// The rescale factors of the fc, conv2d, ds_conv2d and deconv commands, each a 4-bit
// exponent and a 16-bit mantissa. `bits` (b) is 16 when the input or the output is
// "int16", 8 when both are "int8".
//
// Output rescale s = (scale_a_q + 1) x 2^(k + 1 - 2b): k is the smallest of 0 .. b-1
// with s x 2^(b-1) <= 2^k, scale_a_q = floor(s x 2^(2b-1-k)) - 1.
// Bias rescale d = scale_b_q x 2^(bias_k + 1 - b): bias_k is the smallest of 0 .. b-1
// with d <= 2^bias_k, scale_b_q = floor(d x 2^(b-1-bias_k)).
#pragma once

#include <cstdint>

namespace npu::instr::rescale {

struct Encoded {
    int64_t exponent;  // k or bias_k
    int64_t mantissa;  // scale_a_q or scale_b_q
};

// Fails with an "[ERROR] " message for a factor the fields cannot carry.
Encoded encode_output(double s, int bits);
Encoded encode_bias(double d, int bits);

}  // namespace npu::instr::rescale
