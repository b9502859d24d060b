// Pow by the NPU's series-fit command: the runs of one exponent value the commands cover,
// and the fit commands whose outputs added give x to a power over every fp16 base
// (breakpoints, weighted least-squares polynomials, the value a command computes). Plain C++.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fitting_tables.hpp"
#include "view_shapes.hpp"

namespace npu::firstgen {

// A stretch of neighbouring output elements that share one exponent value (2 and 2.0
// are one value): one fit command each.
struct PowRun {
    int64_t start = 0, length = 0;
    double exponent = 0.0;
};
std::vector<PowRun> pow_runs(const std::vector<double>& exponents);

// One exponent per output element, in the output's row-major order: the exponent's values
// (of `shape`) repeated along the output's dimensions where the exponent's are 1 or
// missing. Values that do not fill `shape`, or a shape that does not broadcast, are refused
// naming the node.
std::vector<double> pow_exponents(const std::string& node, const std::vector<double>& values, const Dims& shape,
                                  const Dims& output);

// One fit command of a power's plan: its breakpoints (fp16 values), the coefficients of
// its three segments (constant term first, FIT_PARA_LEN a segment), the number of
// coefficients it evaluates and whether it holds its input inside its outer breakpoints.
struct PowAddend {
    std::array<double, FIT_SPAN_LEN> span{};
    std::array<float, FIT_INTERVALS * FIT_PARA_LEN> coefficients{};
    int32_t rank = FIT_PARA_LEN;
    int32_t use_limit = 1;
};

// Whether the NPU computes x ** exponent by fits: a whole exponent from 0 to 11 (x ** k
// itself, exact for every fp16 base) or a fractional one between 0 and 12.
bool pow_fits_exponent(double exponent);

// The fit commands whose outputs, added in order, give x ** exponent within a tenth of the
// element-wise tolerance (1e-2 + 2e-2 |x ** exponent|) for every fp16 base: for a whole
// exponent one command, the monomial itself (held at the fp16 base past which the power
// leaves fp16's range); for a fractional one a few commands, the first +inf at -inf and
// NaN below 0 (as TensorFlow's powers of them are) and the power from 0 up, each further one 0 up to where the
// one before ends and then the power less its value there, each held at its end, the last
// an infinity from the first base whose power fp16 cannot hold. The segments are octaves
// of the base, as wide as the tolerance allows with the degree the 32-bit powers of the
// command's largest base (and the coefficients of its smallest) leave. Made once a value.
const std::vector<PowAddend>& pow_addends(double exponent);

// The set key of addend `addend` of a power: the exponent for the first, -addend for the
// others (no exponent the NPU takes is negative, so no first addend's key is one of theirs;
// the further addends of every exponent share theirs, so their commands carry their sets).
float pow_addend_index(double exponent, size_t addend);

// The value a fit command gives for the fp16 input x, before the store rounds it to fp16:
// x held inside the outer breakpoints when the addend says so, its segment chosen by the
// breakpoints, each power of x taken in doubles and rounded once to 32 bits, each term the
// 32-bit product of its coefficient and that power, added in 32 bits constant first.
float pow_addend_value(const PowAddend& addend, float x);

// The fit command's parameters of one exponent as the Pow's single-set record gives them:
// its plan's first addend.
struct PowFit {
    std::array<double, FIT_SPAN_LEN> span;
    std::array<float, FIT_INTERVALS * FIT_PARA_LEN> coefficients;
};
PowFit pow_fit(double exponent);

// Refuses, naming the node, a power the NPU's fit would compute with a negative exponent:
// x to a negative power has a pole at 0, and no polynomial fitted across it (nor one from
// 1e-6 up, where the power reaches 1e6 and beyond) gives the power's values; the MCU
// computes it (ACT_FUNC_USE_NPU: false). An exponent of 12 or more, or one that is no
// number, is refused likewise, naming the exponents the fits take, and a fractional one:
// its fits are 0 near 0, not relative to a small positive base's power.
void refuse_unfitted_power(const std::string& node, const std::vector<double>& exponents);

// Refuses, naming the node, a power the MCU would compute past the element-wise tolerance
// (1e-2 + 2e-2 |x ** exponent|) for some fp16 base because the image holds the exponent as
// an fp16 value: the MCU takes the 32-bit power of the base to the stored exponent, and
// the rounding of an exponent such as 11.99 (stored 11.9921875) moves 2.5215 ** 11.99
// (65442) past fp16's range. An exponent fp16 holds exactly computes as given.
void refuse_fp16_moved_exponent(const std::string& node, const std::vector<double>& exponents);

}  // namespace npu::firstgen
