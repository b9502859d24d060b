// The stand-in native command library: its half-precision converters and the status of
// every refusal; entry points not built yet answer "not available".
#include <cstdint>
#include <vector>

#include "common/fp16.hpp"
#include "test_support.hpp"

extern "C" {
int32_t TESSEL_PARA_32_TO_16(const uint32_t* src, uint16_t* dst, int32_t n, int32_t exp_bits);
int32_t TESSEL_PARA_16_TO_32(const uint16_t* src, uint32_t* dst, int32_t n, int32_t exp_bits);
int32_t TESSEL_CMD_Init();
int32_t TESSEL_CMD_Patch();
}

TEST_CASE("the converters write n elements, matched by index, and nothing past them") {
    const std::vector<float> values{1.0f, 7.0f, -2.5f, 65520.0f, 0.0f, 1e-8f, -0.0f, 3.0f, 0.5f, 1024.0f};
    std::vector<uint32_t> src;
    for (float v : values) src.push_back(npu::fp16::float_bits(v));
    std::vector<uint16_t> dst(values.size() + 1, 0xABCD);
    const int32_t n = static_cast<int32_t>(values.size());
    REQUIRE(TESSEL_PARA_32_TO_16(src.data(), dst.data(), n, 5) == 0);
    const std::vector<uint16_t> want{0x3C00, 0x4700, 0xC100, 0x7C00, 0x0000, 0x0000, 0x8000, 0x4200, 0x3800, 0x6400, 0xABCD};
    CHECK(dst == want);

    std::vector<uint32_t> back(values.size() + 1, 0xDEADBEEF);
    REQUIRE(TESSEL_PARA_16_TO_32(dst.data(), back.data(), n, 5) == 0);
    CHECK(npu::fp16::bits_float(back[2]) == -2.5f);
    CHECK(back[3] == 0x7F800000u);
    CHECK(back[n] == 0xDEADBEEFu);
}

TEST_CASE("refusals write nothing and answer their status") {
    uint32_t src[2] = {0x3F800000u, 0x40000000u};
    uint16_t dst[2] = {7, 7};
    struct Case {
        const uint32_t* src;
        uint16_t* dst;
        int32_t n, exp_bits, status;
    };
    const Case cases[] = {
        {src, dst, -1, 5, -1}, {nullptr, dst, 2, 5, -1}, {src, nullptr, 2, 5, -1},
        {src, dst, 2, 8, -2},  {nullptr, nullptr, 0, 5, 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.n);
        CAPTURE(c.exp_bits);
        CHECK(TESSEL_PARA_32_TO_16(c.src, c.dst, c.n, c.exp_bits) == c.status);
        CHECK(dst[0] == 7);
    }
    CHECK(TESSEL_PARA_16_TO_32(dst, nullptr, 1, 5) == -1);
    CHECK(TESSEL_CMD_Init() == -3);
    CHECK(TESSEL_CMD_Patch() == -3);
}
