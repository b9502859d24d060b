// The series fits of the first generation's fitted activations: one record per function
// (four breakpoints cutting the input range into three intervals, each interval's
// polynomial coefficients, constant term first, and the number of coefficients the fit
// command evaluates), in two tables, one per chip variant, and the fused log-of-softmax
// operators' constants. Plain C++.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace npu::firstgen {

inline constexpr int FIT_SPAN_LEN = 4;    // breakpoints per record
inline constexpr int FIT_PARA_LEN = 12;   // coefficients per interval, at most
inline constexpr int FIT_INTERVALS = 3;

// A breakpoint; `whole` is one the host holds as an integer (65500, not 65500.0).
struct Breakpoint {
    double value;
    bool whole;
};

// A record with `squarings` s fits its function's 2^s-th root, which the operator's
// commands square s times after the fit, in place: the exponential's records fit e^(x/4),
// whose range the fit command's 32-bit sums carry to their own precision where that of e^x
// (ten decades over fp16's inputs) they do not.
struct FittingParams {
    std::string name;  // the operator type whose function the record fits
    std::array<Breakpoint, FIT_SPAN_LEN> span;
    std::array<std::vector<double>, FIT_INTERVALS> p_value;
    int para_len;
    int squarings = 0;
};

// The table of the MPW variant and that of the NRE variant, in their order.
const std::vector<FittingParams>& mpw_fitting_params();
const std::vector<FittingParams>& nre_fitting_params();

// The logarithm beyond its records' span [e^-10, e^6]: a fit below it, from fp16's smallest
// subnormal, of log x less log of the span's lower end ("LogBelow"), and one above it, to
// fp16's largest value, of log x less log of its upper end ("LogAbove"), both variants'.
// Each holds its input inside its own span, so it gives 0 beyond the end that meets the
// main fit; the three fits summed give log x over every positive fp16 value. Sent as the
// Log's sets of LOG_BELOW_INDEX and LOG_ABOVE_INDEX (the main fit's is 1.0).
const std::vector<FittingParams>& log_outer_fits();
inline constexpr float LOG_BELOW_INDEX = 2.0f;
inline constexpr float LOG_ABOVE_INDEX = 3.0f;

// The sigmoid below -8, where its records are 0: the fourth root of the sigmoid over
// [-18, -8] (squared twice), 0 from -8 up, both variants'. Sent as the Sigmoid's set of
// SIGMOID_BELOW_INDEX and added to its own fit, so that the sigmoid is relative to its value
// over every fp16 input (0 where fp16's sigmoid is 0).
const FittingParams& sigmoid_below_fit();
inline constexpr float SIGMOID_BELOW_INDEX = 2.0f;

// The first record of `table` named `type`; a type without one is an internal fault.
const FittingParams& fitting_for(const std::vector<FittingParams>& table, const std::string& type);

// The coefficients a fit command receives: each interval's list, then 0.0 up to
// FIT_PARA_LEN, as 32-bit floats (interval k at 12k .. 12k + 11).
std::array<float, FIT_INTERVALS * FIT_PARA_LEN> fit_coefficients(const FittingParams& record);

// The outer breakpoints a record marks as the whole input range (the fp16 range's ends,
// as the tables write them).
inline constexpr double FIT_WHOLE_RANGE = 65500.0;

// The fit command's `use_limit` for `record`: 1 (the input held inside the outer
// breakpoints, so that outside them the fit gives its span's end value) for a span that
// leaves inputs out, and for a whole-range record whose outer interval leaves a power out
// (Relu's 0 below its span, Relu6's 6 above it: held, -inf and +inf give 0 and 6, where
// the zero coefficient times an infinity was NaN; Relu's span ends at +inf, which holding
// passes through); 0 for the others over the whole range (Abs). The
// end polynomials are fitted to their segments alone: carried on past the span they give
// values off by orders of magnitude (the NRE tanh beyond 6.52, the exponential below
// -10.35).
int use_limit_of(const FittingParams& record);

// The fused log-of-softmax operators' constants: the first operator's limit, the main
// operator's fit of the exponential over the shifted rows (at most 0; the exponential's
// record, e^(x/4) squared twice) and the MCU-only form's bias.
inline constexpr double SOFTMAX_UP_LIMIT = 11.0;
const FittingParams& softmax_and_log_fit();
inline constexpr double SOFTMAX_AND_LOG_BIAS = 9.0;

}  // namespace npu::firstgen
