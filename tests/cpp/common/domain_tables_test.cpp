// The domain tables of cpp/common: address spaces, data formats, parcel head keys and
// module names, checked for the properties every module relies on.
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/address_spaces.hpp"
#include "common/data_formats.hpp"
#include "common/module_names.hpp"
#include "common/parcel_keys.hpp"
#include "test_support.hpp"

// Holds the lookup functions to the rows of the tables they read. Where a table can be walked, the
// loop runs over its own rows, so a new row is tested without an edit here; roles and data formats
// are compared with literal lists instead. The cases share no state. The last one also reads the
// Python package's module table from the source tree at run time and compares names in both
// directions.
TEST_CASE("every space has its own top digit and is found from its addresses") {
    std::set<int64_t> digits;
    for (const auto& space : npu::ADDRESS_SPACES) {
        CAPTURE(space.name);
        CHECK((space.base & ~npu::SPACE_MASK) == 0);
        // Shifting by 28 leaves the top hex digit of a 32-bit address, so a base of 0x20000000
        // would give 2; insert reports false when an earlier space already took that digit.
        CHECK(digits.insert(space.base >> 28).second);
        CHECK(npu::space_base(space.name) == space.base);
        CHECK(npu::space_of_address(space.base) == &space);
        // 0x0FFFFFFF is the largest 28-bit offset, so this and the check above try both ends of
        // the space. Rows are compared by address, so the loop has to bind them by reference: a
        // copy would never equal the table's own row.
        CHECK(npu::space_of_address(space.base | 0x0FFFFFFF) == &space);
        CHECK(std::string(space.base_constant) == "BASE_" + std::string(space.name) + "_ADDR");
    }
    CHECK(digits.count(7) == 0);  // the command chain's end marker
    CHECK(npu::space_base("WEIGHT_CACHE") == -1);
    CHECK(npu::space_of_address(0x70000000) == nullptr);
    // A bare offset has top digit 0 and must find no space, so no row may use 0 as its digit.
    CHECK(npu::space_of_address(0x00001234) == nullptr);
    // The two markers lie past every space's range of offsets.
    CHECK(npu::space_of_address(npu::BASE_FE_ADDR) == nullptr);
    CHECK(npu::space_of_address(npu::BASE_IDLE_ADDR) == nullptr);
}

TEST_CASE("an operator's output lives in the space of its role") {
    struct Case {
        const char* role;
        const char* space;
    };
    const Case cases[] = {{"in", "DATA_IN"}, {"separate_out", "DATA_OUT"}, {"const", "WEIGHT"},
                          {"out", "DATA"},   {"", "DATA"}};
    for (const Case& c : cases) CHECK(std::string(npu::space_of_role(c.role)) == c.space);
}

TEST_CASE("data formats: codes, sizes and refusals") {
    struct Case {
        const char* name;
        int64_t code, size, mac_code;
    };
    // mac_code is a numbering of its own: int16 has code 2 but mac_code 0, and fp16 has none,
    // given as -1. As 0 is a valid answer, only -1 means none.
    const Case cases[] = {{"fp16", 0, 2, -1}, {"int8", 1, 1, 1}, {"int16", 2, 2, 0}};
    for (const Case& c : cases) {
        CAPTURE(c.name);
        const npu::DataFormat* f = npu::find_format(c.name);
        REQUIRE(f != nullptr);
        CHECK(f->code == c.code);
        CHECK(f->size == c.size);
        CHECK(npu::format_size(c.name) == c.size);
        CHECK(npu::mac_format_code(c.name) == c.mac_code);
    }
    CHECK(npu::find_format("fp32") == nullptr);
    CHECK(npu::mac_format_code("HWIO") == -1);
    CHECK_FAILS_WITH(npu::format_size("int4"), npu::ErrorKind::Assertion, "[ERROR] format int4 not supported");
}

TEST_CASE("parcel head keys are distinct and every section has its length key") {
    std::set<std::string> keys(npu::parcel::HEAD_KEYS.begin(), npu::parcel::HEAD_KEYS.end());
    CHECK(keys.size() == npu::parcel::HEAD_KEYS.size());
    for (const auto& section : npu::parcel::SECTIONS) {
        CHECK(keys.count(section.content) == 1);
        CHECK(std::string(section.length) == std::string(section.content) + "_len");
    }
}

TEST_CASE("module homes agree with the package's own table") {
    CHECK(npu::modules::qualified("v150", "flop_count") == "npu_compiler.v150.flop_count");
    CHECK(npu::modules::home("pack") == "npu_compiler.d180.pack");
    CHECK_FAILS_WITH(npu::modules::home("no_such_module"), npu::ErrorKind::Assertion, "[BUG] ");

    std::ifstream file(std::string(NPU_SOURCE_DIR) + "/npu_compiler/_modules.py");
    REQUIRE(file.good());
    std::stringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
    for (const auto& h : npu::modules::HOMES) {
        CAPTURE(h.name);
        const std::string delivered = "\"" + std::string(h.name) + "\": \"" + h.gen + "\"";
        const std::string platform = "\"" + std::string(h.name) + "\": \"npu_compiler.platform.";
        // The inner parentheses are needed, because CHECK takes its expression apart and cannot
        // take a bare || between comparisons.
        CHECK((source.find(delivered) != std::string::npos || source.find(platform) != std::string::npos));
    }
    // And every module the package's table names has its home here.
    const size_t begin = source.find("HOMES = {");
    REQUIRE(begin != std::string::npos);
    // The slice stops at the first closing brace, so a nested brace inside the Python table would
    // cut it short.
    const std::string table = source.substr(begin, source.find('}', begin) - begin);
    const std::regex entry("\"(\\w+)\": \"(d100|v120|v122|v150|d180)\"");
    size_t entries = 0;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it) {
        CAPTURE((*it)[1].str());
        CHECK(npu::modules::home((*it)[1].str()) == npu::modules::qualified((*it)[2].str(), (*it)[1].str()));
        ++entries;
    }
    // Without a floor on the count, a pattern that no longer matched the table's layout would
    // leave the loop empty and the case passing.
    CHECK(entries > 10);
}
