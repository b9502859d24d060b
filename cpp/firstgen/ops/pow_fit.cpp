#include "pow_fit.hpp"

#include <cmath>

#include "common/errors.hpp"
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

std::vector<double> fit_polynomial(const std::vector<double>& x, const std::vector<double>& y, int degree) {
    const size_t n = static_cast<size_t>(degree) + 1, m = x.size();
    if (degree < 0 || y.size() != m || m < n) fail("[BUG] a polynomial fit of degree " + std::to_string(degree) +
                                                   " through " + std::to_string(m) + " points");
    // columns x^0 .. x^degree, each scaled to unit length
    std::vector<std::vector<double>> a(n, std::vector<double>(m));
    std::vector<double> scale(n, 0.0);
    for (size_t i = 0; i < m; ++i) {
        double p = 1.0;
        for (size_t j = 0; j < n; ++j, p *= x[i]) a[j][i] = p;
    }
    for (size_t j = 0; j < n; ++j) {
        for (double v : a[j]) scale[j] += v * v;
        scale[j] = std::sqrt(scale[j]);
        if (scale[j] == 0.0) scale[j] = 1.0;
        for (double& v : a[j]) v /= scale[j];
    }
    std::vector<double> b = y;
    // Householder QR: column j reflected onto its diagonal, b with it
    for (size_t j = 0; j < n; ++j) {
        double norm = 0.0;
        for (size_t i = j; i < m; ++i) norm += a[j][i] * a[j][i];
        norm = std::sqrt(norm);
        if (norm == 0.0) continue;
        const double alpha = a[j][j] > 0 ? -norm : norm;
        std::vector<double> v(a[j].begin() + static_cast<std::ptrdiff_t>(j), a[j].end());
        v[0] -= alpha;
        double vv = 0.0;
        for (double e : v) vv += e * e;
        if (vv == 0.0) continue;
        auto reflect = [&](std::vector<double>& col) {
            double dot = 0.0;
            for (size_t i = j; i < m; ++i) dot += v[i - j] * col[i];
            const double f = 2.0 * dot / vv;
            for (size_t i = j; i < m; ++i) col[i] -= f * v[i - j];
        };
        for (size_t k = j; k < n; ++k) reflect(a[k]);
        reflect(b);
    }
    std::vector<double> c(n, 0.0);
    for (size_t j = n; j-- > 0;) {
        double r = b[j];
        for (size_t k = j + 1; k < n; ++k) r -= a[k][j] * c[k];
        c[j] = a[j][j] == 0.0 ? 0.0 : r / a[j][j];
    }
    for (size_t j = 0; j < n; ++j) c[j] /= scale[j];
    return c;
}

PowFit pow_fit(double exponent) {
    PowFit f;
    f.span = pow_segments(exponent).span;
    for (int s = 0; s < FIT_INTERVALS; ++s) {
        const std::vector<double> x = pow_samples(exponent, s);
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = std::pow(x[i], exponent);
        const std::vector<double> c = fit_polynomial(x, y, FIT_PARA_LEN - 1);
        for (int k = 0; k < FIT_PARA_LEN; ++k) f.coefficients[static_cast<size_t>(s * FIT_PARA_LEN + k)] = static_cast<float>(c[k]);
    }
    return f;
}

}  // namespace npu::firstgen
