#include "pow_fit.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "common/errors.hpp"
#include "common/fp16.hpp"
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
    if (broadcast_shape(shape, output, broadcast_refusal(shape, output)) != output || shape.size() > output.size())
        fail("[ERROR] " + node + " Pow exponent of shape " + dims_text(shape) + " does not broadcast to " +
             dims_text(output));
    std::vector<double> out;
    const std::vector<int64_t> strides = broadcast_strides(shape, output);
    for_each_broadcast_pair(output, strides, strides, [&](int64_t, int64_t i, int64_t) { out.push_back(values[i]); });
    return out;
}

namespace {

constexpr size_t TERMS = FIT_PARA_LEN;  // coefficients of a segment's polynomial
constexpr double FP16_MAX = 65504.0;
constexpr double FP16_INF_FROM = 65520.0;       // the least value the fp16 store rounds to an infinity
constexpr double SMALLEST_SUBNORMAL = 0x1p-24;  // fp16's
constexpr double ATOL = 1e-2, RTOL = 2e-2;      // the element-wise tolerance, ATOL + RTOL |want|
constexpr double SHARE = 0.1;                   // of the element-wise tolerance a segment may use
constexpr double TOP_SHRINK = 5e-4;             // the last segment's power, lowered so (see plan_fractional)
constexpr int FITTED_POINTS = 200;              // Chebyshev nodes a segment is fitted on
constexpr double PI = 3.14159265358979323846;

bool integral(double exponent) { return std::ceil(exponent) == exponent; }

float fp16_rounded(double v) { return fp16::to_float(fp16::from_float(static_cast<float>(v))); }

// fp16's finite values from `lo` to `hi` (`hi` itself when `with_hi`).
std::vector<float> fp16_values(double lo, double hi, bool with_hi) {
    std::vector<float> x;
    for (uint32_t code = fp16::from_float(static_cast<float>(lo)); code < 0x7c00; ++code) {
        const float v = fp16::to_float(static_cast<uint16_t>(code));
        if (v > hi || (v == hi && !with_hi)) break;
        if (v >= lo) x.push_back(v);
    }
    return x;
}

// The least fp16 base whose power fp16 holds no more (its store is an infinity), or the
// largest fp16 value when every base's power fits.
double overflow_base(double exponent) {
    for (uint32_t code = 0x3c00; code < 0x7c00; ++code) {  // from 1 up: below it the power is at most 1
        const double x = fp16::to_float(static_cast<uint16_t>(code));
        if (std::pow(x, exponent) >= FP16_INF_FROM) return x;
    }
    return FP16_MAX;
}

// How far a value lies from the reference in units of the element-wise tolerance
// (ATOL + RTOL |reference|): 0 for the same value, an infinity for an infinity beside a
// finite value.
double tolerance_units(float got, float want) {
    if (got == want || (std::isnan(got) && std::isnan(want))) return 0.0;
    if (!std::isfinite(got) || !std::isfinite(want)) return HUGE_VAL;
    return std::fabs(static_cast<double>(got) - want) / (ATOL + RTOL * std::fabs(static_cast<double>(want)));
}

// The largest degree whose powers of the segment's bases stay inside 32-bit floats: the
// powers of `hi` below 2^120, those of a positive `lo` above 2^-100 (where a coefficient of
// that power would leave float's range).
int degree_bound(double lo, double hi) {
    int d = static_cast<int>(TERMS) - 1;
    while (d > 0 && (std::pow(hi, d) >= 0x1p120 || (lo > 0 && std::pow(lo, d) <= 0x1p-100))) --d;
    return d;
}

// T_0(t) .. T_degree(t).
std::array<double, TERMS> chebyshev(double t, int degree) {
    std::array<double, TERMS> T{};
    T[0] = 1.0;
    if (degree > 0) T[1] = t;
    for (int j = 2; j <= degree; ++j) T[j] = 2.0 * t * T[j - 1] - T[j - 2];
    return T;
}

// The coefficients, constant term first in powers of x, of the polynomial of `degree` that
// fits scale * x ** exponent - offset on [lo, hi] least in units of the tolerance (each
// Chebyshev node weighted by 1 / (0.6 + x ** exponent)): the weighted normal equations in
// the Chebyshev basis of the segment, solved by Cholesky, then turned into powers of x.
std::array<float, TERMS> fitted_segment(double exponent, double lo, double hi, int degree, double offset,
                                        double scale) {
    const size_t n = static_cast<size_t>(degree) + 1;
    const double mid = (lo + hi) / 2, half = (hi - lo) / 2;
    std::array<std::array<double, TERMS>, TERMS> gram{}, factor{};
    std::array<double, TERMS> rhs{};
    for (int k = 0; k < FITTED_POINTS; ++k) {
        const double t = std::cos(PI * (k + 0.5) / FITTED_POINTS);
        const double x = mid + half * t, f = std::pow(x, exponent);
        const double w = 1.0 / (0.6 + f), y = (scale * f - offset) * w;
        const std::array<double, TERMS> T = chebyshev(t, degree);
        for (size_t r = 0; r < n; ++r) {
            rhs[r] += w * T[r] * y;
            for (size_t c = 0; c <= r; ++c) gram[r][c] += w * w * T[r] * T[c];
        }
    }
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c <= r; ++c) {
            double sum = gram[r][c];
            for (size_t k = 0; k < c; ++k) sum -= factor[r][k] * factor[c][k];
            if (r == c) {
                if (sum <= 0) fail("[BUG] the Pow fit's nodes do not determine its polynomial");
                factor[r][r] = std::sqrt(sum);
            } else {
                factor[r][c] = sum / factor[c][c];
            }
        }
    std::array<double, TERMS> a{};
    for (size_t r = 0; r < n; ++r) {
        double sum = rhs[r];
        for (size_t k = 0; k < r; ++k) sum -= factor[r][k] * a[k];
        a[r] = sum / factor[r][r];
    }
    for (size_t r = n; r-- > 0;) {
        double sum = a[r];
        for (size_t k = r + 1; k < n; ++k) sum -= factor[k][r] * a[k];
        a[r] = sum / factor[r][r];
    }
    // Chebyshev to powers of t: T_j's power coefficients by the recurrence
    std::array<std::array<double, TERMS>, TERMS> powers{};
    powers[0][0] = 1.0;
    powers[1][1] = 1.0;
    for (size_t j = 2; j < TERMS; ++j)
        for (size_t k = 0; k < TERMS; ++k)
            powers[j][k] = (k > 0 ? 2.0 * powers[j - 1][k - 1] : 0.0) - powers[j - 2][k];
    std::array<double, TERMS> in_t{};
    for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k <= j; ++k) in_t[k] += a[j] * powers[j][k];
    // t = (x - mid) / half: Horner's rule over the polynomials in x
    std::array<double, TERMS> in_x{};
    for (size_t j = n; j-- > 0;) {
        std::array<double, TERMS> next{};
        for (size_t k = 0; k < TERMS; ++k) {
            if (k + 1 < TERMS) next[k + 1] += in_x[k] / half;
            next[k] -= in_x[k] * mid / half;
        }
        next[0] += in_t[j];
        in_x = next;
    }
    std::array<float, TERMS> c{};
    for (size_t k = 0; k < n; ++k) c[k] = static_cast<float>(in_x[k]);
    return c;
}

// The polynomial `c` of `rank` coefficients over one segment, as a fit command computes it.
float polynomial_value(const float* c, int32_t rank, float x) {
    double power = 1.0;
    float total = 0.0f;
    for (int32_t k = 0; k < rank; ++k) {
        total = total + c[k] * static_cast<float>(power);
        power *= x;
    }
    return total;
}

// How far, in units of the tolerance, the segment's polynomial plus `offset` (what the
// addends before it hold there) lies from the power over the segment's fp16 bases.
double segment_units(double exponent, const std::array<float, TERMS>& c, int32_t rank, double lo, double hi,
                     double offset) {
    double worst = 0.0;
    for (float x : fp16_values(lo, hi, hi == FP16_MAX)) {
        const float addend = fp16_rounded(polynomial_value(c.data(), rank, x));
        const float got = fp16_rounded(static_cast<double>(addend) + offset);
        const float want = fp16_rounded(static_cast<float>(std::pow(static_cast<double>(x), exponent)));
        worst = std::max(worst, tolerance_units(got, want));
        if (worst > SHARE) break;
    }
    return worst;
}

// A segment of a command under construction.
enum class Kind { NaN, Zero, Fitted, Infinite, NegativeInfinity };
struct Segment {
    Kind kind;
    double lo, hi;
    std::array<float, TERMS> c{};
};
struct Command {
    std::vector<Segment> segments;
    int32_t rank = 1;
    double start = 0.0;  // where its power less the value there begins (0 for the first)
};

double octaves_above(double base, int w, double top) {
    return std::min(top, (base > 0 ? base : SMALLEST_SUBNORMAL) * std::ldexp(1.0, w));
}

// The fitted segments of one command from `from`, in `slots` (1 or 2): the widest run of
// octaves whose fits hold SHARE of the tolerance, the degree fixed by the run's ends (a
// command evaluates one number of coefficients), and `fixed_rank` when an earlier segment
// of the command fixed it.
std::vector<Segment> widest_run(double exponent, double from, double top, size_t slots, double offset,
                                int32_t fixed_rank, double command_lo, int32_t& rank) {
    auto scale_at = [&](double hi) { return hi == top && top < FP16_MAX ? 1.0 - TOP_SHRINK : 1.0; };
    for (int w = 40; w > 0; --w) {
        const double end = octaves_above(from, w, top);
        if (w > 1 && octaves_above(from, w - 1, top) >= top) continue;  // the same run as a narrower one
        const int degree = degree_bound(command_lo, end);
        if (fixed_rank > 0 && degree + 1 != fixed_rank) continue;
        const int32_t r = degree + 1;
        if (slots == 2)
            for (int w1 = w - 1; w1 > 0; --w1) {
                const double mid = octaves_above(from, w1, top);
                const auto c1 = fitted_segment(exponent, from, mid, degree, offset, scale_at(mid));
                if (segment_units(exponent, c1, r, from, mid, offset) > SHARE) continue;
                const auto c2 = fitted_segment(exponent, mid, end, degree, offset, scale_at(end));
                if (segment_units(exponent, c2, r, mid, end, offset) > SHARE) break;
                rank = r;
                return {{Kind::Fitted, from, mid, c1}, {Kind::Fitted, mid, end, c2}};
            }
        const auto c = fitted_segment(exponent, from, end, degree, offset, scale_at(end));
        if (segment_units(exponent, c, r, from, end, offset) <= SHARE) {
            rank = r;
            return {{Kind::Fitted, from, end, c}};
        }
    }
    fail("[BUG] no fit of the power " + host_float_text(exponent) + " from " + host_float_text(from) +
         " holds the element-wise tolerance");
}

// When the last command holds all its segments, a further one from `start`: 0 up to
// `start`, then the power less its value there.
void open_command_if_full(std::vector<Command>& commands, double start) {
    if (commands.back().segments.size() != FIT_INTERVALS) return;
    Command next;
    next.start = start;
    next.segments.push_back({Kind::Zero, 0.0, start, {}});
    commands.push_back(next);
}

// A fractional exponent's commands. The first command is 0 on [0, 2^e), where the power
// stays below a tenth of the tolerance's absolute part: exactly 0 at 0, and below 1 the
// power's slope is infinite at 0, which no polynomial follows. The last segment's power is
// lowered by TOP_SHRINK where the power leaves fp16's range, so that no base whose power
// fp16 holds rounds to an infinity after the addends are added (two roundings of fp16's top
// values).
std::vector<Command> plan_fractional(double exponent) {
    const double top = overflow_base(exponent);
    std::vector<Command> commands(1);
    // -inf alone (below fp16's least finite value, which the span starting at -inf does not
    // hold back): +inf, as TensorFlow's power of it to a fractional exponent is, by terms
    // whose coefficients alternate in sign, so that each term of the odd and even powers of
    // -inf is +inf and none is NaN
    Segment negative_infinity{Kind::NegativeInfinity, -HUGE_VAL, -FP16_MAX, {}};
    for (size_t k = 0; k < TERMS; ++k) negative_infinity.c[k] = k % 2 == 0 ? 65536.0f : -65536.0f;
    commands[0].segments.push_back(negative_infinity);
    commands[0].segments.push_back({Kind::NaN, -FP16_MAX, 0.0, {}});
    const int e = std::max(-24, static_cast<int>(std::floor(std::log2(SHARE * ATOL) / exponent)));
    double from = std::ldexp(1.0, e);
    commands[0].segments.push_back({Kind::Zero, 0.0, from, {}});
    // the first command is full, and held at its end it gives 0, not the power there: the
    // next one is 0 up to that end, then the power itself
    Command powers;
    powers.segments.push_back({Kind::Zero, 0.0, from, {}});
    commands.push_back(powers);
    while (from < top) {
        open_command_if_full(commands, from);
        Command& cmd = commands.back();
        const size_t slots = FIT_INTERVALS - cmd.segments.size();
        bool fitted_before = false;
        double command_lo = from;
        for (const Segment& s : cmd.segments)
            if (s.kind == Kind::Fitted) fitted_before = true, command_lo = std::min(command_lo, s.lo);
        const double offset = cmd.start > 0 ? std::pow(cmd.start, exponent) : 0.0;
        int32_t rank = 1;
        const std::vector<Segment> run =
            widest_run(exponent, from, top, slots, offset, fitted_before ? cmd.rank : 0, command_lo, rank);
        cmd.rank = rank;
        cmd.segments.insert(cmd.segments.end(), run.begin(), run.end());
        from = run.back().hi;
    }
    if (top < FP16_MAX) {
        open_command_if_full(commands, top);
        Segment inf{Kind::Infinite, top, top, {}};
        inf.c[0] = 65536.0f;  // past fp16's largest value: the store gives an infinity
        commands.back().segments.push_back(inf);
    } else {
        // every finite base's power fits (an exponent below 1): +inf alone, which the span
        // ending at +inf does not hold back, takes a segment whose every term is past fp16,
        // so that its power is +inf as TensorFlow's is (held at 65504 it was 255.9 for 0.5)
        open_command_if_full(commands, HUGE_VAL);
        Segment inf{Kind::Infinite, HUGE_VAL, HUGE_VAL, {}};
        std::fill(inf.c.begin(), inf.c.end(), 65536.0f);
        commands.back().segments.push_back(inf);
    }
    return commands;
}

PowAddend addend_of(const Command& cmd) {
    std::vector<Segment> s = cmd.segments;
    while (s.size() < static_cast<size_t>(FIT_INTERVALS)) {
        Segment again = s.back();
        again.lo = again.hi;
        s.push_back(again);
    }
    PowAddend p;
    p.rank = cmd.rank;
    p.use_limit = 1;
    p.span = {s[0].lo, s[1].lo, s[2].lo, s[2].hi};
    for (size_t i = 0; i < s.size(); ++i) {
        float* c = &p.coefficients[i * TERMS];
        if (s[i].kind == Kind::NaN) std::fill(c, c + TERMS, std::nanf(""));
        if (s[i].kind == Kind::Fitted || s[i].kind == Kind::Infinite || s[i].kind == Kind::NegativeInfinity)
            std::copy(s[i].c.begin(), s[i].c.end(), c);
    }
    return p;
}

// x ** k itself: exact for every base. Held at the least base whose power fp16 cannot hold
// (past it the power stays an infinity, of the base's sign for an odd k), so that no power
// of x the command takes overflows 32 bits where its coefficient is 0 (0 times an infinity
// would be NaN); x and 1 need no hold.
PowAddend monomial(double exponent) {
    const auto k = static_cast<size_t>(exponent);
    PowAddend p;
    const double top = k < 2 ? FP16_MAX : overflow_base(exponent);
    p.span = {-top, -1.0, 1.0, top};
    p.rank = static_cast<int32_t>(k) + 1;
    p.use_limit = k < 2 ? 0 : 1;
    for (int s = 0; s < FIT_INTERVALS; ++s) p.coefficients[static_cast<size_t>(s) * TERMS + k] = 1.0f;
    return p;
}

}  // namespace

bool pow_fits_exponent(double exponent) {
    return std::isfinite(exponent) && exponent >= 0 && exponent < static_cast<double>(TERMS);
}

const std::vector<PowAddend>& pow_addends(double exponent) {
    if (!pow_fits_exponent(exponent)) fail("[BUG] the NPU fits no power " + host_float_text(exponent));
    static std::map<double, std::vector<PowAddend>> made;
    auto found = made.find(exponent);
    if (found != made.end()) return found->second;
    std::vector<PowAddend> addends;
    if (integral(exponent)) {
        addends.push_back(monomial(exponent));
    } else {
        for (const Command& c : plan_fractional(exponent)) addends.push_back(addend_of(c));
    }
    return made.emplace(exponent, std::move(addends)).first->second;
}

float pow_addend_index(double exponent, size_t addend) {
    return addend == 0 ? static_cast<float>(exponent) : -static_cast<float>(addend);
}

float pow_addend_value(const PowAddend& addend, float x) {
    float span[FIT_SPAN_LEN];
    for (int i = 0; i < FIT_SPAN_LEN; ++i) span[i] = fp16_rounded(addend.span[static_cast<size_t>(i)]);
    if (addend.use_limit) x = std::min(std::max(x, span[0]), span[3]);
    const int segment = x < span[1] ? 0 : (x < span[2] ? 1 : 2);
    return polynomial_value(&addend.coefficients[static_cast<size_t>(segment) * TERMS], addend.rank, x);
}

void refuse_unfitted_power(const std::string& node, const std::vector<double>& exponents) {
    for (double e : exponents) {
        if (e < 0.0)
            fail("[ERROR] " + node + " Pow: the exponent " + host_float_text(e) +
                 " is negative, and the NPU's fitted power cannot span the pole at 0 that a negative power has; "
                 "with ACT_FUNC_USE_NPU: false the MCU computes this power");
        if (!pow_fits_exponent(e))
            fail("[ERROR] " + node + " Pow: the exponent " + host_float_text(e) +
                 " is past the NPU's fitted powers, which take exponents from 0 up to 12 over every fp16 base; "
                 "with ACT_FUNC_USE_NPU: false the MCU computes this power");
        // a fractional power's fits are within the element-wise tolerance, 1e-2 absolute
        // near 0 (its first addend is 0 there), not within 2 % of a small positive base's
        // power, which a model's products, sums and ratios of it need
        if (!integral(e))
            fail("[ERROR] " + node + " Pow: the exponent " + host_float_text(e) +
                 " is fractional, and the NPU's fitted power of it is 0 near 0, not within 2 % of the power of a small "
                 "positive base; with ACT_FUNC_USE_NPU: false the MCU computes this power");
    }
}

namespace {

// The first finite fp16 base whose power to `stored` (the fp16 exponent the MCU reads),
// rounded to fp16, neither equals its power to `exponent` rounded likewise (both NaN, or
// one infinity, agree) nor is finite within the element-wise tolerance of that power
// itself, or none. The power itself, not its fp16 rounding: 40.375 ** 2.999 is 65573,
// which fp16 rounds to inf, and 65330 (to 2.998046875) is within its tolerance.
std::optional<float> base_moved_past_tolerance(double exponent, float stored) {
    for (uint32_t code = 0; code < 0x10000; ++code) {
        if ((code & 0x7c00) == 0x7c00) continue;  // the infinities and NaNs of the base
        const float x = fp16::to_float(static_cast<uint16_t>(code));
        const double want = std::pow(static_cast<double>(x), exponent);
        const double got = fp16_rounded(std::pow(x, stored));
        if (std::isnan(want) ? std::isnan(got) : got == fp16_rounded(want)) continue;
        if (std::isfinite(want) && std::isfinite(got) && std::fabs(got - want) <= 1e-2 + 2e-2 * std::fabs(want))
            continue;
        return x;
    }
    return std::nullopt;
}

}  // namespace

void refuse_fp16_moved_exponent(const std::string& node, const std::vector<double>& exponents) {
    std::vector<double> seen;
    for (double e : exponents) {
        const float stored = fp16_rounded(e);
        if (static_cast<double>(stored) == e || std::isnan(e)) continue;
        if (std::find(seen.begin(), seen.end(), e) != seen.end()) continue;
        seen.push_back(e);
        if (std::optional<float> x = base_moved_past_tolerance(e, stored))
            fail("[ERROR] " + node + " Pow: the exponent " + host_float_text(e) + " is held as the fp16 value " +
                 host_float_text(stored) + ", and the MCU's power of the base " + host_float_text(*x) +
                 " to it is past the element-wise tolerance of the power to " + host_float_text(e) +
                 "; give an exponent fp16 holds closer to the power wanted");
    }
}

PowFit pow_fit(double exponent) {
    const PowAddend& first = pow_addends(exponent).front();
    return {first.span, first.coefficients};
}

}  // namespace npu::firstgen
