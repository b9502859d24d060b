#include "pow_fit.hpp"

#include <cmath>
#include <memory>

#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/shape_math.hpp"

namespace npu::firstgen {

std::vector<PowRun> pow_runs(const std::vector<double>& exponents) {
    std::vector<PowRun> runs;
    for (size_t i = 0; i < exponents.size(); ++i) {
        if (!runs.empty() && runs.back().exponent == exponents[i]) {
            ++runs.back().length;
            continue;
        }
        runs.push_back({static_cast<int64_t>(i), 1, exponents[i]});
    }
    return runs;
}

std::vector<double> pow_exponents(const std::string& node, const std::vector<double>& values, const Dims& shape,
                                  const Dims& output) {
    int64_t count = 1;
    for (int64_t d : shape) count = checked_mul(count, d);
    if (static_cast<int64_t>(values.size()) != count)
        fail("[ERROR] " + node + " Pow exponent holds " + std::to_string(values.size()) + " values, not the " +
             std::to_string(count) + " of its shape " + dims_text(shape));
    if (shape == output) return values;
    if (broadcast_shape(shape, output, "broadcasting error") != output || shape.size() > output.size())
        fail("[ERROR] " + node + " Pow exponent of shape " + dims_text(shape) + " does not broadcast to " +
             dims_text(output));
    std::vector<double> out;
    const std::vector<int64_t> strides = broadcast_strides(shape, output);
    for_each_broadcast_pair(output, strides, strides, [&](int64_t, int64_t i, int64_t) { out.push_back(values[i]); });
    return out;
}

namespace {

bool integral(double exponent) { return std::ceil(exponent) == exponent; }

}  // namespace

PowSegments pow_segments(double exponent) {
    if (integral(exponent)) return {{-200.0, -2.0, 2.0, 200.0}, {0.1, 0.0001, 0.1}};
    return {{exponent < 0 ? 0.000001 : 0.0, 1.0, 20.0, 1000.0}, {0.0001, 0.001, 0.1}};
}

std::vector<double> pow_samples(double exponent, int segment) {
    if (segment < 0 || segment >= FIT_INTERVALS) fail("[BUG] Pow has no fit segment " + std::to_string(segment));
    const PowSegments s = pow_segments(exponent);
    const double begin = s.span[segment], end = s.span[segment + 1], step = s.step[segment];
    const auto count = static_cast<int64_t>(std::ceil((end - begin) / step));
    const bool pole = integral(exponent) && exponent < 0;
    // numpy's arange steps by the distance of its first two points, not by `step` itself
    const double delta = (begin + step) - begin;
    std::vector<double> x;
    x.reserve(static_cast<size_t>(count));
    for (int64_t k = 0; k < count; ++k) {
        const double v = begin + static_cast<double>(k) * delta;
        if (pole && std::fabs(v) < step / 2) continue;
        x.push_back(v);
    }
    return x;
}

namespace {

constexpr size_t TERMS = FIT_PARA_LEN;  // coefficients of a segment's polynomial

// The least-squares normal equations of one segment's sample points in the basis of
// Chebyshev polynomials of t = (x - mid) / half (t within [-1, 1], where the basis is
// well conditioned): the points, and the Cholesky factor of their Gram matrix, which
// depends on the points only and is kept for every exponent fitted on them.
struct SegmentBasis {
    std::vector<double> x;
    std::vector<double> basis;  // T_0 .. T_11 of each point, point after point
    std::vector<double> logs;   // log x of each point of a segment of no negative point
    double mid = 0.0, half = 1.0;
    std::array<std::array<double, TERMS>, TERMS> factor{};  // lower triangle
};

// T_0(t) .. T_11(t).
std::array<double, TERMS> chebyshev(double t) {
    std::array<double, TERMS> T{};
    T[0] = 1.0;
    T[1] = t;
    for (size_t j = 2; j < TERMS; ++j) T[j] = 2.0 * t * T[j - 1] - T[j - 2];
    return T;
}

SegmentBasis segment_basis(std::vector<double> x) {
    SegmentBasis b;
    b.x = std::move(x);
    if (b.x.size() < TERMS) fail("[BUG] a polynomial fit through " + std::to_string(b.x.size()) + " points");
    const double lo = b.x.front(), hi = b.x.back();
    b.mid = (lo + hi) / 2;
    b.half = hi > lo ? (hi - lo) / 2 : 1.0;
    std::array<std::array<double, TERMS>, TERMS> gram{};
    if (lo >= 0)
        for (double v : b.x) b.logs.push_back(std::log(v));
    b.basis.reserve(b.x.size() * TERMS);
    for (double v : b.x) {
        const std::array<double, TERMS> T = chebyshev((v - b.mid) / b.half);
        b.basis.insert(b.basis.end(), T.begin(), T.end());
        for (size_t r = 0; r < TERMS; ++r)
            for (size_t c = 0; c <= r; ++c) gram[r][c] += T[r] * T[c];
    }
    for (size_t r = 0; r < TERMS; ++r)
        for (size_t c = 0; c <= r; ++c) {
            double sum = gram[r][c];
            for (size_t k = 0; k < c; ++k) sum -= b.factor[r][k] * b.factor[c][k];
            if (r == c) {
                if (sum <= 0) fail("[BUG] the fit's sample points do not determine a polynomial of degree 11");
                b.factor[r][r] = std::sqrt(sum);
            } else {
                b.factor[r][c] = sum / b.factor[c][c];
            }
        }
    return b;
}

// The basis of segment `segment` of an exponent's class (its samples depend on the class
// only: integer or not, negative or not), made once.
const SegmentBasis& basis_for(double exponent, int segment) {
    const bool whole = std::ceil(exponent) == exponent;
    const int cls = (whole ? 2 : 0) + (exponent < 0 ? 1 : 0);
    static std::array<std::array<std::unique_ptr<SegmentBasis>, FIT_INTERVALS>, 4> made;
    std::unique_ptr<SegmentBasis>& b = made[static_cast<size_t>(cls)][static_cast<size_t>(segment)];
    if (!b) b = std::make_unique<SegmentBasis>(segment_basis(pow_samples(exponent, segment)));
    return *b;
}

// x ** exponent: by multiplications for a whole exponent, else by the point's logarithm
// (a segment of a fractional exponent holds no negative point).
double power(const SegmentBasis& b, size_t i, double exponent) {
    const double x = b.x[i];
    if (std::ceil(exponent) != exponent || std::fabs(exponent) > 1024)
        return b.logs.empty() ? std::pow(x, exponent) : std::exp(exponent * b.logs[i]);
    double result = 1.0, base = x;
    for (auto n = static_cast<uint64_t>(std::fabs(exponent)); n; n >>= 1, base *= base)
        if (n & 1) result *= base;
    return exponent < 0 ? 1.0 / result : result;
}

// The coefficients, constant term first in powers of x, of the least-squares polynomial
// of y = x ** exponent over the segment's points.
std::array<double, TERMS> fitted_segment(const SegmentBasis& b, double exponent) {
    std::array<double, TERMS> rhs{};
    const double* T = b.basis.data();
    for (size_t i = 0; i < b.x.size(); ++i, T += TERMS) {
        const double y = power(b, i, exponent);
        for (size_t j = 0; j < TERMS; ++j) rhs[j] += y * T[j];
    }
    // L L^T a = rhs
    std::array<double, TERMS> a{};
    for (size_t r = 0; r < TERMS; ++r) {
        double sum = rhs[r];
        for (size_t k = 0; k < r; ++k) sum -= b.factor[r][k] * a[k];
        a[r] = sum / b.factor[r][r];
    }
    for (size_t r = TERMS; r-- > 0;) {
        double sum = a[r];
        for (size_t k = r + 1; k < TERMS; ++k) sum -= b.factor[k][r] * a[k];
        a[r] = sum / b.factor[r][r];
    }
    // Chebyshev to powers of t: T_j's power coefficients by the recurrence
    std::array<double, TERMS> in_t{};
    std::array<std::array<double, TERMS>, TERMS> powers{};
    powers[0][0] = 1.0;
    powers[1][1] = 1.0;
    for (size_t j = 2; j < TERMS; ++j)
        for (size_t k = 0; k < TERMS; ++k)
            powers[j][k] = (k > 0 ? 2.0 * powers[j - 1][k - 1] : 0.0) - powers[j - 2][k];
    for (size_t j = 0; j < TERMS; ++j)
        for (size_t k = 0; k <= j; ++k) in_t[k] += a[j] * powers[j][k];
    // t = (x - mid) / half: Horner's rule over the polynomials in x
    std::array<double, TERMS> in_x{};
    for (size_t j = TERMS; j-- > 0;) {
        // in_x = in_x * (x - mid) / half + in_t[j]
        std::array<double, TERMS> next{};
        for (size_t k = 0; k < TERMS; ++k) {
            if (k + 1 < TERMS) next[k + 1] += in_x[k] / b.half;
            next[k] -= in_x[k] * b.mid / b.half;
        }
        next[0] += in_t[j];
        in_x = next;
    }
    return in_x;
}

}  // namespace

void refuse_negative_fitted_power(const std::string& node, const std::vector<double>& exponents) {
    for (double e : exponents)
        if (e < 0.0)
            fail("[ERROR] " + node + " Pow: the exponent " + host_float_text(e) +
                 " is negative, and the NPU's fitted power cannot span the pole at 0 that a negative power has; "
                 "with ACT_FUNC_USE_NPU: false the MCU computes this power");
}

PowFit pow_fit(double exponent) {
    PowFit f;
    f.span = pow_segments(exponent).span;
    const bool monomial = std::ceil(exponent) == exponent && exponent >= 0 && exponent < static_cast<double>(TERMS);
    for (int s = 0; s < FIT_INTERVALS; ++s) {
        std::array<double, TERMS> c{};
        if (monomial) c[static_cast<size_t>(exponent)] = 1.0;  // x ** k itself, the exact fit
        else c = fitted_segment(basis_for(exponent, s), exponent);
        for (size_t k = 0; k < TERMS; ++k) f.coefficients[static_cast<size_t>(s) * TERMS + k] = static_cast<float>(c[k]);
    }
    return f;
}

}  // namespace npu::firstgen
