// Pow by the series-fit command: runs of one exponent, and the plans of fit commands whose
// outputs added give x to a power over every fp16 base.
#include <cmath>
#include <vector>

#include "common/fp16.hpp"
#include "common/number_text.hpp"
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

namespace {

float fp16_of(double v) { return fp16::to_float(fp16::from_float(static_cast<float>(v))); }

// The plan's value at x as the commands compute it: each addend's output stored in fp16,
// the addends added one after the other, each sum stored in fp16.
float planned(const std::vector<PowAddend>& addends, float x) {
    float total = 0.0f;
    for (size_t k = 0; k < addends.size(); ++k) {
        const float addend = fp16_of(pow_addend_value(addends[k], x));
        total = k == 0 ? addend : fp16_of(static_cast<double>(total) + addend);
    }
    return total;
}

}  // namespace

TEST_CASE("Pow plans: every fp16 base within a tenth and a little of the element-wise tolerance") {
    // fractional exponents below 1 (the power's slope infinite at 0), above 1 (the power
    // leaving fp16's range from some base up), the whole ones (x ** k itself)
    const std::vector<double> exponents = {0.25, 0.5, 1.5, 2, 3.5, 0, 1, 3, 11, 0.01, 0.33, 0.9, 1.1, 2.5, 7.3, 11.99};
    for (double p : exponents) {
        CAPTURE(p);
        const std::vector<PowAddend>& addends = pow_addends(p);
        double worst = 0.0;
        float worst_at = 0.0f;
        for (uint32_t code = 0; code < 0x10000; ++code) {
            const float x = fp16::to_float(static_cast<uint16_t>(code));
            if (!std::isfinite(x)) continue;
            const float got = planned(addends, x);
            const float want = fp16_of(static_cast<float>(std::pow(static_cast<double>(x), p)));
            double units = 0.0;
            if (std::isnan(want)) units = std::isnan(got) ? 0.0 : HUGE_VAL;  // a negative base's fractional power
            else if (got != want)
                units = std::isfinite(got) && std::isfinite(want)
                            ? std::fabs(static_cast<double>(got) - want) / (1e-2 + 2e-2 * std::fabs(want))
                            : HUGE_VAL;
            if (units > worst) worst = units, worst_at = x;
        }
        CAPTURE(worst_at);
        CHECK(worst <= 0.13);
    }
}

TEST_CASE("Pow plans: a whole exponent is x ** k itself, held where its power leaves fp16") {
    for (double k : {0.0, 1.0, 2.0, 3.0, 11.0}) {
        CAPTURE(k);
        const std::vector<PowAddend>& addends = pow_addends(k);
        REQUIRE(addends.size() == 1);
        CHECK(addends[0].rank == static_cast<int32_t>(k) + 1);
        for (int s = 0; s < 3; ++s)
            for (int j = 0; j < 12; ++j)
                CHECK(addends[0].coefficients[static_cast<size_t>(s * 12 + j)] == (j == static_cast<int>(k) ? 1.0f : 0.0f));
    }
    CHECK(pow_addends(2).front().span == std::array<double, 4>{-256, -1, 1, 256});
    CHECK(pow_addends(2).front().use_limit == 1);
    CHECK(pow_addends(1).front().use_limit == 0);
    // x ** 11 past its hold is an infinity of the base's sign, never 0 times an overflowed power
    CHECK(std::isinf(planned(pow_addends(11), 60000.0f)));
    CHECK(planned(pow_addends(11), -60000.0f) < 0);
    CHECK(planned(pow_addends(0), 0.0f) == 1.0f);
}

TEST_CASE("Pow plans: a fractional power is NaN for a negative base and 0 at 0, its further addends keyed apart") {
    for (double p : {0.25, 0.5, 3.5}) {
        CAPTURE(p);
        const std::vector<PowAddend>& addends = pow_addends(p);
        CHECK(std::isnan(planned(addends, -1.0f)));
        CHECK(std::isnan(planned(addends, -65504.0f)));
        CHECK(planned(addends, 0.0f) == 0.0f);
        CHECK(planned(addends, -0.0f) == 0.0f);
        CHECK(pow_addend_index(p, 0) == static_cast<float>(p));
        for (size_t k = 1; k < addends.size(); ++k) CHECK(pow_addend_index(p, k) == -static_cast<float>(k));
        // every breakpoint is an fp16 value, as the command holds it
        for (const PowAddend& addend : addends)
            for (double b : addend.span) CHECK(fp16_of(b) == b);
    }
    CHECK(pow_addends(0.5).size() > 1);
    CHECK(pow_fit(0.5).span == pow_addends(0.5).front().span);
}

TEST_CASE("a power the NPU's fits do not take is refused naming the node, its exponent and what compiles") {
    CHECK_NOTHROW(refuse_unfitted_power("p", {2, 0, 3, 11}));
    for (const std::vector<double>& exponents : {std::vector<double>{2, 0.5}, std::vector<double>{11.99}}) {
        CAPTURE(exponents.back());
        CHECK_FAILS_WITH(refuse_unfitted_power("p", exponents), ErrorKind::Assertion,
                         std::string("[ERROR] p Pow: the exponent ") + host_float_text(exponents.back()) +
                             " is fractional, and the NPU's fitted power of it is 0 near 0, not within 2 % of the "
                             "power of a small positive base; with ACT_FUNC_USE_NPU: false the MCU computes this power");
    }
    struct Case {
        std::vector<double> exponents;
        const char* shown;
        bool negative;
    };
    for (const Case& c : {Case{{-1}, "-1.0", true}, Case{{2, -0.5, 3}, "-0.5", true}, Case{{-2, -3}, "-2.0", true},
                          Case{{12}, "12.0", false}, Case{{2, 12.5}, "12.5", false}}) {
        CAPTURE(c.shown);
        const std::string why = c.negative ? " is negative, and the NPU's fitted power cannot span the pole at 0 that a "
                                             "negative power has"
                                           : " is past the NPU's fitted powers, which take exponents from 0 up to 12 "
                                             "over every fp16 base";
        CHECK_FAILS_WITH(refuse_unfitted_power("p", c.exponents), ErrorKind::Assertion,
                         std::string("[ERROR] p Pow: the exponent ") + c.shown + why +
                             "; with ACT_FUNC_USE_NPU: false the MCU computes this power");
    }
    CHECK_THROWS(refuse_unfitted_power("p", {std::nan("")}));
}
