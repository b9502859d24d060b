// Half precision: rounding to nearest even, special values, and the bulk path against
// the scalar path.
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/fp16.hpp"
#include "test_support.hpp"

using npu::fp16::bits_float;
using npu::fp16::float_bits;
using npu::fp16::from_float;
using npu::fp16::from_float_bits;
using npu::fp16::to_float;
using npu::fp16::to_float_bits;

namespace {

bool is_half_nan(uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; }

}  // namespace

TEST_CASE("binary32 to binary16: exact values, ties to even, overflow and underflow") {
    struct Case {
        float in;
        uint16_t out;
    };
    const Case cases[] = {
        {1.0f, 0x3C00},  {7.0f, 0x4700},  {-2.0f, 0xC000}, {0.0f, 0x0000}, {-0.0f, 0x8000},
        {65504.0f, 0x7BFF},                       // largest finite half
        {65519.0f, 0x7BFF},                       // below the midpoint to infinity
        {65520.0f, 0x7C00},                       // the midpoint rounds to even: infinity
        {1e6f, 0x7C00},  {-1e6f, 0xFC00},
        {std::ldexp(1.0f, -14), 0x0400},          // smallest normal
        {std::ldexp(1.0f, -24), 0x0001},          // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},          // half of it: tie, rounds to even 0
        {std::ldexp(1.5f, -25), 0x0001},          // above the tie
        {std::ldexp(3.0f, -25), 0x0002},          // 1.5 ulp: tie, rounds to even 2
        {std::ldexp(5.0f, -25), 0x0002},          // 2.5 ulp: tie, rounds to even 2
        {std::ldexp(1023.0f, -24), 0x03FF},       // largest subnormal
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},   // tie between 0x3C00 and 0x3C01: even
        {1.0f + std::ldexp(3.0f, -11), 0x3C02},   // tie between 0x3C01 and 0x3C02: even
        {1.0f + std::ldexp(1.0f, -10), 0x3C01},   // exact
        {2047.0f / 1024.0f + std::ldexp(1.0f, -11), 0x4000},  // rounding carries into the exponent
        {INFINITY, 0x7C00}, {-INFINITY, 0xFC00},
    };
    for (const Case& c : cases) {
        CAPTURE(c.in);
        CHECK(from_float(c.in) == c.out);
    }
}

TEST_CASE("NaN stays NaN with its sign and upper payload") {
    CHECK(is_half_nan(from_float(NAN)));
    CHECK(from_float_bits(0x7FC00000u) == 0x7E00);
    CHECK(from_float_bits(0xFFC00000u) == 0xFE00);
    CHECK(from_float_bits(0x7F802000u) == 0x7E01);  // a signalling payload comes back quiet
    CHECK(is_half_nan(from_float_bits(0x7F800001u)));  // a payload only in the low bits still gives NaN
}

TEST_CASE("every half pattern decodes exactly and encodes back to itself") {
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        const uint16_t pattern = static_cast<uint16_t>(h);
        const float f = to_float(pattern);
        if (is_half_nan(pattern)) {
            CHECK(std::isnan(f));
            CHECK(is_half_nan(from_float(f)));
            continue;
        }
        if (from_float(f) != pattern) FAIL_CHECK("pattern " << h << " does not come back");
    }
    CHECK(to_float(0x0001) == std::ldexp(1.0f, -24));
    CHECK(to_float(0x7C00) == INFINITY);
    CHECK(to_float_bits(0x8000) == 0x80000000u);
    CHECK(to_float_bits(0x7C01) == 0x7FC02000u);  // a signalling NaN comes back quiet, its payload kept
    CHECK(to_float_bits(0xFE00) == 0xFFC00000u);
}

TEST_CASE("the scalar encoding is the nearest half, ties to even, for random floats") {
    Lcg rng(12345);
    for (int i = 0; i < 200000; ++i) {
        const uint32_t bits = rng.next();
        const float f = bits_float(bits);
        if (std::isnan(f) || std::fabs(f) >= 65520.0f) continue;
        const uint16_t h = from_float_bits(bits);
        const double x = f, got = to_float(h);
        // Neighbours of h in magnitude, same sign.
        const uint16_t mag = h & 0x7FFF, sign = h & 0x8000;
        const double below = mag > 0 ? to_float(static_cast<uint16_t>(sign | (mag - 1))) : got;
        const double above = mag < 0x7BFF ? to_float(static_cast<uint16_t>(sign | (mag + 1))) : got;
        const double err = std::fabs(got - x);
        bool ok = err <= std::fabs(below - x) && err <= std::fabs(above - x);
        const bool tie = (below != got && err == std::fabs(below - x)) || (above != got && err == std::fabs(above - x));
        if (ok && tie) ok = (mag & 1u) == 0;
        if (!ok) FAIL_CHECK("float bits " << bits << " gave " << h);
    }
}

TEST_CASE("bulk conversions give the scalar path's bits") {
    std::vector<uint32_t> in;
    Lcg rng(99);
    for (int i = 0; i < 100003; ++i) in.push_back(rng.next());  // not a multiple of 8: the tail runs too
    for (uint32_t special : {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x477FF000u, 0x33000000u, 0x80000000u})
        in.push_back(special);
    std::vector<uint16_t> bulk(in.size());
    npu::fp16::encode(in.data(), bulk.data(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        if (bulk[i] != from_float_bits(in[i])) FAIL_CHECK("encode differs at float bits " << in[i]);

    std::vector<uint16_t> halves(0x10000);
    for (uint32_t h = 0; h <= 0xFFFF; ++h) halves[h] = static_cast<uint16_t>(h);
    std::vector<uint32_t> decoded(halves.size());
    npu::fp16::decode(halves.data(), decoded.data(), halves.size());
    for (uint32_t h = 0; h <= 0xFFFF; ++h)
        if (decoded[h] != to_float_bits(static_cast<uint16_t>(h))) FAIL_CHECK("decode differs at " << h);

    npu::fp16::encode(in.data(), bulk.data(), 0);  // an empty run touches nothing
    CHECK(bulk[0] == from_float_bits(in[0]));
}
