// The d180 driver's plain core: the memory report's rows (both drivers') and the parcel
// head's sizes.
#include "pipeline/driver_passes/memory_report.hpp"
#include "tensorflow/compile_driver/parcel_layout.hpp"
#include "test_support.hpp"

using namespace npu::compile_driver;
namespace report = npu::driver::report;

TEST_CASE("report columns are filled, never cut") {
    CHECK(report::pad("ab", 4) == "ab  ");
    CHECK(report::pad("abcdef", 4) == "abcdef");
    CHECK(report::hex(0x48) == "48");
    CHECK(report::hex(0) == "0");
    CHECK(std::string(report::WEIGHTS_BANNER).size() == 91);
    CHECK(std::string(report::DATA_BANNER).size() == 91);
    CHECK(report::weights_header_1() == "cumulative" + std::string(18, ' ') + "self" + std::string(36, ' ') + "name");
}

TEST_CASE("a WEIGHTS row: 0x before the first field, inside the second") {
    const std::string row = report::weight_row({0x48, "72B"}, {8, "8B"}, "w");
    const std::string sp7(7, ' '), sp8(8, ' ');
    CHECK(row == "0x48    " " ( 72B ) " + sp7 + "    " "0x8   " " ( 8B ) " + sp8 + "    " "w               ");
}

TEST_CASE("a DATA row") {
    report::DataRow r{{0xc, "12B"}, {8, "8B"}, {4, "4B"}, {0xc, "12B"}, {0, "0B"}, "a_name_longer_than_16"};
    const std::string sp7(7, ' '), sp8(8, ' ');
    CHECK(report::data_row(r) == "0xc     " " ( 12B ) " + sp7 + "    " "0x8 + 0x4         " " ( 8B + 4B ) " + std::string(5, ' ') +
                                     "    0xc     " " ( 12B ) " + sp7 + "    0x0     " " ( 0B ) " + sp8 + "  " +
                                     "a_name_longer_than_16");
}

TEST_CASE("head sizes: weight and data rounded to 8, the totals from them") {
    struct Case {
        int64_t weight, data, weight_len, data_len;
    };
    const Case cases[] = {{13, 0, 16, 0}, {16, 1, 16, 8}, {0, 24, 0, 24}, {9, 9, 16, 16}};
    for (const Case& c : cases) {
        const HeadSizes h = head_sizes(20, 40, c.weight, c.data, 6, 10, 0);
        CHECK(h.weight_content_len == c.weight_len);
        CHECK(h.data_content_len == c.data_len);
        CHECK(h.npu_size == 40 + c.data_len + 20 + 0 + c.weight_len);
        CHECK(h.total_size - h.npu_size == 16);
    }
}
