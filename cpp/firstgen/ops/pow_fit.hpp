// Pow by the NPU's series-fit command: the runs of one exponent value the commands cover,
// the three fitted segments of x to a power (breakpoints, sample points, least-squares
// polynomials) and the coefficients a fit command receives. Plain C++.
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

// The segments x ** exponent is fitted on: breakpoints b0 < b1 < b2 < b3, and the sample
// step of each segment [b(i), b(i+1)). An integer exponent fits -200 .. 200, finest on
// -2 .. 2; any other fits 0 (1e-6 for a negative one) .. 1000.
struct PowSegments {
    std::array<double, FIT_SPAN_LEN> span;
    std::array<double, FIT_INTERVALS> step;
};
PowSegments pow_segments(double exponent);

// The sample points of segment `i`: b(i) + k * step below b(i+1), as numpy's arange
// spaces them. A negative integer exponent has a pole at 0: the point standing for 0 is
// left out, or its infinite power would make the fit infinite.
std::vector<double> pow_samples(double exponent, int segment);

// The fit command's parameters of one exponent: the four breakpoints, and each segment's
// FIT_PARA_LEN coefficients, constant term first, rounded to 32-bit floats: the
// least-squares polynomial of degree 11 through the segment's samples, solved by the
// normal equations in a Chebyshev basis of the segment (whose factor is kept for every
// exponent of the samples' class), x ** k itself for a whole k of 0 to 11.
struct PowFit {
    std::array<double, FIT_SPAN_LEN> span;
    std::array<float, FIT_INTERVALS * FIT_PARA_LEN> coefficients;
};
PowFit pow_fit(double exponent);

// Refuses, naming the node, a power the NPU's fit would compute with a negative exponent:
// x to a negative power has a pole at 0, and no polynomial fitted across it (nor one from
// 1e-6 up, where the power reaches 1e6 and beyond) gives the power's values; the MCU
// computes it (ACT_FUNC_USE_NPU: false).
void refuse_negative_fitted_power(const std::string& node, const std::vector<double>& exponents);

}  // namespace npu::firstgen
