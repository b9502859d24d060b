// Pow by the series-fit command: runs of one exponent, the segments and samples of the
// fit, and the fitted coefficients of powers a polynomial of degree 11 holds exactly.
#include <cmath>
#include <vector>

#include "firstgen/ops/pow_fit.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;

TEST_CASE("Pow runs: neighbouring equal exponents share a command") {
    struct Case {
        std::vector<double> exponents;
        std::vector<std::array<double, 3>> runs;  // start, length, exponent
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{2, 2, 3, 3, 3}, {{0, 2, 2.0}, {2, 3, 3.0}}},
        {{2, 3, 2}, {{0, 1, 2.0}, {1, 1, 3.0}, {2, 1, 2.0}}},
        {{0.5, 0.5, 0.5, 0.5}, {{0, 4, 0.5}}},
        // a row of [1, C] repeated: a run goes on over the row boundary when the values agree
        {{1, 2, 2, 1, 2, 2}, {{0, 1, 1.0}, {1, 2, 2.0}, {3, 1, 1.0}, {4, 2, 2.0}}},
        {{1, 2, 2, 2, 1}, {{0, 1, 1.0}, {1, 3, 2.0}, {4, 1, 1.0}}},
    };
    for (const Case& c : cases) {
        const std::vector<PowRun> runs = pow_runs(c.exponents);
        REQUIRE(runs.size() == c.runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            CHECK(runs[i].start == static_cast<int64_t>(c.runs[i][0]));
            CHECK(runs[i].length == static_cast<int64_t>(c.runs[i][1]));
            CHECK(runs[i].exponent == c.runs[i][2]);
        }
    }
}

TEST_CASE("Pow exponents: one per output element, broadcast as numpy broadcasts") {
    CHECK(pow_exponents("p", {2, 3}, {2}, {2}) == std::vector<double>{2, 3});
    CHECK(pow_exponents("p", {0.5}, {}, {2, 2}) == std::vector<double>{0.5, 0.5, 0.5, 0.5});
    // a row [1, C] repeated down the rows; a column [R, 1] along each row
    CHECK(pow_exponents("p", {1, 2, 3}, {1, 3}, {2, 3}) == std::vector<double>{1, 2, 3, 1, 2, 3});
    CHECK(pow_exponents("p", {1, 2}, {2, 1}, {2, 3}) == std::vector<double>{1, 1, 1, 2, 2, 2});
    CHECK(pow_runs(pow_exponents("p", {1, 2, 2}, {1, 3}, {2, 3})).size() == 4);
    CHECK_FAILS_WITH(pow_exponents("p", {1, 2}, {3}, {2, 3}), ErrorKind::Assertion,
                     "[ERROR] p Pow exponent holds 2 values, not the 3 of its shape [3]");
    CHECK_FAILS_WITH(pow_exponents("p", {1, 2}, {2}, {2, 3}), ErrorKind::Value, "broadcasting error");
}

TEST_CASE("Pow segments and samples") {
    CHECK(pow_segments(2).span == std::array<double, 4>{-200, -2, 2, 200});
    CHECK(pow_segments(3.0).span == std::array<double, 4>{-200, -2, 2, 200});
    CHECK(pow_segments(0.5).span == std::array<double, 4>{0, 1, 20, 1000});
    CHECK(pow_segments(-0.5).span == std::array<double, 4>{0.000001, 1, 20, 1000});
    const std::vector<size_t> counts_half = {10000, 19000, 9800}, counts_whole = {1980, 40000, 1980};
    for (int s = 0; s < 3; ++s) {
        CHECK(pow_samples(0.5, s).size() == counts_half[s]);
        CHECK(pow_samples(2, s).size() == counts_whole[s]);
    }
    CHECK(pow_samples(-0.5, 0).front() == 0.000001);
    // a negative integer exponent leaves the pole out of the middle segment, and only there
    const std::vector<double> around_pole = pow_samples(-1, 1);
    CHECK(around_pole.size() == 39999);
    for (double x : around_pole) CHECK_MESSAGE(std::fabs(x) >= 0.00005, x);
    CHECK(pow_samples(-1, 0).size() == 1980);
    CHECK(pow_samples(0, 1).size() == 40000);
}

namespace {

// The fitted polynomial of `segment` at x.
double fitted(const PowFit& f, int segment, double x) {
    double v = 0.0;
    for (int k = 11; k >= 0; --k) v = v * x + f.coefficients[segment * 12 + k];
    return v;
}

}  // namespace

TEST_CASE("Pow fits: the fitted segments against the power, finite beside a pole") {
    struct Case {
        double exponent;
        int segment;
        std::vector<double> points;
        double tolerance;  // relative
    };
    const std::vector<Case> cases = {
        {2, 0, {-199, -100, -3}, 1e-4}, {2, 1, {-1.9, -0.5, 0.7, 1.9}, 1e-4}, {2, 2, {3, 50, 199}, 1e-4},
        {3, 1, {-1.5, 0.5, 1.9}, 1e-4},  {1, 1, {-1.5, 0.5, 1.9}, 1e-4},      {0.5, 1, {1.5, 4, 16, 19}, 1e-3},
    };
    for (const Case& c : cases) {
        const PowFit f = pow_fit(c.exponent);
        for (double x : c.points) {
            CAPTURE(c.exponent);
            CAPTURE(x);
            CHECK(fitted(f, c.segment, x) == doctest::Approx(std::pow(x, c.exponent)).epsilon(c.tolerance));
        }
    }
    // x ** 2 on -2 .. 2 is the polynomial x^2 itself
    const PowFit square = pow_fit(2);
    for (int k = 0; k < 12; ++k) CHECK(std::fabs(square.coefficients[12 + k] - (k == 2 ? 1.0 : 0.0)) < 1e-4);
    CHECK(square.span == std::array<double, 4>{-200, -2, 2, 200});
    // 1 / x: the pole at 0 is no sample, so no coefficient is infinite or NaN
    for (double e : {-1.0, -2.0, -3.0})
        for (float c : pow_fit(e).coefficients) CHECK_MESSAGE(std::isfinite(c), e);
}

TEST_CASE("a negative power is no fit the NPU computes: refused naming the node and what compiles") {
    CHECK_NOTHROW(refuse_negative_fitted_power("p", {2, 0.5, 0, 3}));
    struct Case {
        std::vector<double> exponents;
        const char* shown;
    };
    for (const Case& c : {Case{{-1}, "-1.0"}, Case{{2, -0.5, 3}, "-0.5"}, Case{{-2, -3}, "-2.0"}}) {
        CAPTURE(c.shown);
        CHECK_FAILS_WITH(refuse_negative_fitted_power("p", c.exponents), ErrorKind::Assertion,
                         std::string("[ERROR] p Pow: the exponent ") + c.shown +
                             " is negative, and the NPU's fitted power cannot span the pole at 0 that a negative "
                             "power has; with ACT_FUNC_USE_NPU: false the MCU computes this power");
    }
}
