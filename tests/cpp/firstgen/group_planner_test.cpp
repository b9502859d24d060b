// The device-following planner's rules: which input groups an operator continues, which
// groups the simplification drops, and the ordered index of its open groups.
#include <algorithm>
#include <random>
#include <vector>

#include "firstgen/group_planner/group_order.hpp"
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

namespace {

// The planner's former list: a walk from the front finds the first group of a number.
struct LinearGroups {
    std::vector<std::pair<int64_t, int>> list;  // (number, group)
    int find(int64_t number) const {
        for (const auto& [n, g] : list)
            if (n == number) return g;
        return -1;
    }
    void remove(int group) {
        list.erase(std::find_if(list.begin(), list.end(), [group](const auto& e) { return e.second == group; }));
    }
};

std::vector<std::pair<int64_t, int>> contents(const GroupOrder<int>& order) {
    std::vector<std::pair<int64_t, int>> out;
    order.for_each([&out](int64_t n, int g) { out.emplace_back(n, g); });
    return out;
}

}  // namespace

TEST_CASE("the indexed open groups give the plan the linear walk gave, with many groups open") {
    // The planner's steps on a random graph: each operator looks up the groups of up to
    // three inputs, those groups leave the list and one group (one of them or a new one)
    // joins it at the back. Some numbers are shared, so "the first of a number" matters.
    std::mt19937 random(29);
    GroupOrder<int> order;
    LinearGroups linear;
    int next_group = 0;
    int64_t next_number = 0;
    auto add = [&](int64_t number) {
        order.push_back(number, next_group);
        linear.list.emplace_back(number, next_group);
        ++next_group;
    };
    for (int i = 0; i < 4000; ++i) add(i % 7 == 0 ? next_number : ++next_number);
    for (int step = 0; step < 20000; ++step) {
        std::vector<int> found;
        std::vector<GroupOrder<int>::Handle> places;
        const int inputs = std::uniform_int_distribution<int>(0, 3)(random);
        for (int k = 0; k < inputs; ++k) {
            const int64_t number = std::uniform_int_distribution<int64_t>(0, next_number + 2)(random);
            const int expected = linear.find(number);
            auto place = order.first(number);
            REQUIRE(place.has_value() == (expected >= 0));
            if (!place) continue;
            REQUIRE(order.at(*place) == expected);
            if (std::find(found.begin(), found.end(), expected) != found.end()) continue;
            found.push_back(expected);
            places.push_back(*place);
        }
        for (size_t k = 0; k < found.size(); ++k) {
            order.erase(places[k]);
            linear.remove(found[k]);
        }
        add(std::uniform_int_distribution<int>(0, 4)(random) == 0 ? next_number : ++next_number);
    }
    CHECK(order.size() > 1000);
    CHECK(contents(order) == linear.list);
}

TEST_CASE("a number's first group is the one added earliest of those still open") {
    GroupOrder<int> order;
    auto a = order.push_back(5, 1);
    order.push_back(5, 2);
    order.push_back(6, 3);
    CHECK(order.at(*order.first(5)) == 1);
    order.erase(a);
    CHECK(order.at(*order.first(5)) == 2);
    order.erase(*order.first(5));
    CHECK_FALSE(order.first(5).has_value());
    CHECK(contents(order) == std::vector<std::pair<int64_t, int>>{{6, 3}});
}
