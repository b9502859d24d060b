/*
 * Picks the column unit and format codes of a MAC-array command and turns its real-valued scales
 * into fixed-point factors. Both encoders follow one path: settle the output scale, refuse scales
 * that are not positive, form a single ratio, check it against the chosen bit width, and only then
 * call the rescale encoder. Each writes just its own two fields of the Rescale, so the other two
 * keep what the caller put there.
 */
#include "mac_params.hpp"

#include <cmath>
#include <cstdio>

#include "rescale.hpp"

namespace npu::instr::mac {

int64_t conv_col_unit(const Geometry& g, const std::string& data_format, const std::string& weight_format,
                      const std::string& out_format) {
    if (data_format == "int16" || weight_format == "int16" || out_format == "int16") return g.col_unit_16bit;
    if (weight_format == "int8") return g.col_unit_8bit;
    return 0;
}

int format_code(const std::string& format) { return static_cast<int>(mac_format_code(format)); }

int q_bits(const std::string& data_format, const std::string& out_format) {
    return data_format == "int16" || out_format == "int16" ? 16 : 8;
}

namespace {

std::string num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

bool positive(double v) { return std::isfinite(v) && v > 0.0; }

// Shows out_scale as the request gave it, so a 0 that was taken as 1 still reads 0 in the message.
std::string scales_text(const ScaleRequest& r) {
    return "data_scale " + num(r.data_scale) + ", weight_scale " + num(r.weight_scale) + ", out_scale " +
           num(r.out_scale);
}

// Only a zero is replaced, and only when the request allows it; a negative or NaN out_scale passes
// through and fails the positive check in the encoders.
double effective_out_scale(const ScaleRequest& r) { return r.out_zero_is_one && r.out_scale == 0.0 ? 1.0 : r.out_scale; }

}  // namespace

void encode_output(const ScaleRequest& r, Rescale& out) {
    const double out_scale = effective_out_scale(r);
    if (!positive(r.data_scale) || !positive(r.weight_scale) || !positive(out_scale))
        fail("[ERROR] " + std::string(r.kind) + " scales must be positive numbers: " + scales_text(r));
    const int bits = q_bits(r.data_format, r.out_format);
    const double weight_scale = bits == 16 && r.weight_format == "int8" ? r.weight_scale / 256.0 : r.weight_scale;
    // With 8 bits, scales 0.5, 0.25 and 2 give s = 0.0625; times 2^15 that is 2048, so it passes.
    // A product that overflows to infinity fails the upper bound, one that underflows to 0 the
    // lower.
    const double s = r.data_scale * weight_scale / out_scale;
    // k <= bits - 1 needs s <= 1; scale_a_q >= 0 needs s x 2^(2 bits - 1) >= 1.
    if (!(s <= 1.0) || std::floor(std::ldexp(s, 2 * bits - 1)) < 1.0)
        fail("[ERROR] " + std::string(r.kind) + " output rescale " + num(s) + " (" + scales_text(r) +
             (weight_scale != r.weight_scale ? ", weight scale / 256 for int8 weights" : "") + ") has no " +
             std::to_string(bits) + "-bit encoding: it must lie in [2^-" + std::to_string(2 * bits - 1) + ", 1]");
    const rescale::Encoded e = rescale::encode_output(s, bits);
    out.k = e.exponent;
    out.scale_a_q = e.mantissa;
}

void encode_bias(const ScaleRequest& r, double bias_scale, Rescale& out) {
    const double out_scale = effective_out_scale(r);
    if (!positive(bias_scale) || !positive(out_scale))
        fail("[ERROR] " + std::string(r.kind) + " bias scales must be positive numbers: bias_scale " + num(bias_scale) +
             ", out_scale " + num(r.out_scale));
    const int bits = q_bits(r.data_format, r.out_format);
    const bool divide = r.data_format == "int16" && r.out_format == "int16" && r.weight_format == "int8";
    const double d = (divide ? bias_scale / 256.0 : bias_scale) / out_scale;
    // The limit is 128 for 8 bits and 32768 for 16, so a bias ratio may exceed 1, unlike the
    // output factor: 6 over 0.5 gives 12.
    if (!(d <= std::ldexp(1.0, bits - 1)))
        fail("[ERROR] " + std::string(r.kind) + " bias rescale " + num(d) + " (bias_scale " + num(bias_scale) +
             (divide ? " / 256 for int8 weights" : "") + ", out_scale " + num(out_scale) + ") has no " +
             std::to_string(bits) + "-bit encoding: it must be at most " + std::to_string(1 << (bits - 1)));
    const rescale::Encoded e = rescale::encode_bias(d, bits);
    out.bias_k = e.exponent;
    out.scale_b_q = e.mantissa;
}

}  // namespace npu::instr::mac
