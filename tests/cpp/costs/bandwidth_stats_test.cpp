// Memory traffic of the matrix and convolution commands, and the space of an address.
#include <string>

#include "common/address_spaces.hpp"
#include "costs/bandwidth_stats/traffic.hpp"
#include "test_support.hpp"

using namespace npu::bandwidth;

TEST_CASE("addresses are classified into the five traffic spaces by their top digit") {
    struct Case {
        int64_t addr;
        const char* space;
    };
    const Case cases[] = {{npu::BASE_DATA_ADDR + 4, "DATA"},     {npu::BASE_DATA_IN_ADDR, "DATA_IN"},
                          {npu::BASE_DATA_OUT_ADDR + 0xFFFFFFF, "DATA_OUT"}, {npu::BASE_CACHE_ADDR, "CACHE"},
                          {npu::BASE_WEIGHT_ADDR + 64, "WEIGHT"}};
    for (const Case& c : cases) CHECK(std::string(SPACE_NAMES[space_of(c.addr)]) == c.space);
    for (int64_t other : {npu::BASE_CMD_ADDR, npu::BASE_MCU_ADDR, int64_t{0x70000000}, int64_t{0}, npu::BASE_FE_ADDR})
        CHECK_FAILS_WITH(space_of(other), npu::ErrorKind::Assertion, "");
}

TEST_CASE("matrix multiply and 1x1 convolution traffic") {
    const MatmulTraffic m = matmul(20, 8, 70);  // [20, 8] x [8, 70]
    CHECK(m.data_bw == 8 * 20 * 3 * 2);         // 3 passes of 32 output columns, 2-byte data
    CHECK(m.weight_bw == 8 * 70 * 2 * 1);       // 2 passes of 16 rows, 1-byte weights
    const ConvTraffic c = conv1x1(2, 3, 4, 33);
    CHECK(c.data_bw == 2 * 3 * 4 * 2 * 2);
    CHECK(c.weight_bw == 2 * 3 * 4 * 33 * 2);
}

TEST_CASE("depthwise traffic counts only the window inside the input") {
    DsConvGeometry g{};
    g.data_height = g.data_width = 3;
    g.out_height = g.out_width = 3;
    g.weight_height = g.weight_width = 3;
    g.channel = g.multi_channel = 1;
    g.stride_x = g.stride_y = 1;
    g.pad_top = g.pad_left = 1;
    ConvTraffic t = dsconv(g);
    CHECK(t.data_bw == 49 * 2);  // corners 4, edges 6, centre 9 elements: 49 in all
    CHECK(t.weight_bw == 49 * 2);

    g.out_height = g.out_width = 1;
    g.pad_top = 5;  // the window lies wholly in the padding
    t = dsconv(g);
    CHECK(t.data_bw == 0);

    g = DsConvGeometry{};
    g.data_height = g.data_width = 1;
    g.out_height = g.out_width = 3;
    g.weight_height = g.weight_width = 1;
    g.channel = g.multi_channel = 1;
    g.stride_x = g.stride_y = int64_t{1} << 62;  // positions past 64 bits are refused, not wrapped
    CHECK_FAILS_WITH(dsconv(g), npu::ErrorKind::Overflow, "64 bits");
}
