// The device-following planner's rules: which input groups an operator continues, and
// which groups the simplification drops.
#include <vector>

#include "firstgen/group_planner/planner_rules.hpp"
#include "test_support.hpp"

using namespace npu::firstgen;

TEST_CASE("an operator continues an open group of no device or of its own") {
    CHECK(continues_group(true, "ignore", "npu"));
    CHECK(continues_group(true, "npu", "npu"));
    CHECK_FALSE(continues_group(true, "npu", "cpu_npu"));
    CHECK_FALSE(continues_group(false, "npu", "npu"));
    CHECK_FALSE(continues_group(true, "cpu", "npu"));
}

TEST_CASE("simplification drops device-less groups and repeats of the last kept offset") {
    using V = std::vector<size_t>;
    auto npu = [](std::vector<int64_t> offs) {
        std::vector<GroupFacts> out;
        for (int64_t o : offs) out.push_back({"npu", o});
        return out;
    };
    CHECK(groups_to_drop(npu({0, 0, 8, 8, 16})) == V{1, 3});
    CHECK(groups_to_drop(npu({0, 8, 0})) == V{});
    CHECK(groups_to_drop(npu({-1, 0})) == V{0});
    CHECK(groups_to_drop({{"ignore", 0}, {"npu", 0}, {"ignore", 4}, {"npu", 0}}) == V{0, 2, 3});
    CHECK(groups_to_drop({}) == V{});
}
