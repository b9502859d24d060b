// The host's list form of a value, which the operators' text forms show: its nesting
// follows the dimensions, a value without dimensions is its one element, and a value of
// more than five items along its first dimension shows the first five, then '...'.
#include <string>
#include <vector>

#include "ir/debug_dump.hpp"
#include "test_support.hpp"

using namespace npu;

namespace {

// `text` without the brackets around it.
std::string inner(const std::string& text) {
    REQUIRE(text.size() >= 2);
    CHECK(text.front() == '[');
    CHECK(text.back() == ']');
    return text.substr(1, text.size() - 2);
}

}  // namespace

TEST_CASE("a value without dimensions lists as its one element, the same as the element of a one-item list") {
    for (double v : {2.5, -0.0, 1e-7, 1e20, 3.0}) {
        CAPTURE(v);
        const ir::Bulk scalar(std::vector<double>{v}, ir::Bulk::Dims{});
        const ir::Bulk one(std::vector<double>{v});
        CHECK(ir::listed_value_text(scalar) == inner(ir::listed_value_text(one)));
    }
}

TEST_CASE("the nesting follows the dimensions, and only the first dimension is cut") {
    std::vector<double> values(7 * 2 * 3);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) / 4;
    const ir::Bulk rows(values, {7, 2, 3});
    // the first five rows, each listed as the value of that row alone would be
    std::vector<std::string> shown;
    for (size_t r = 0; r < 5; ++r) {
        const std::vector<double> row(values.begin() + static_cast<long>(r * 6), values.begin() + static_cast<long>(r * 6 + 6));
        shown.push_back(ir::listed_value_text(ir::Bulk(row, {2, 3})));
    }
    std::string expected = "[";
    for (const std::string& s : shown) expected += s + ", ";
    CHECK(ir::listed_value_text(rows) == expected + "'...']");
    // with room for all seven nothing is cut, and the five rows lead
    const std::string whole = ir::listed_value_text(rows, 7);
    CHECK(whole.find("'...'") == std::string::npos);
    CHECK(whole.compare(0, expected.size(), expected) == 0);
}
