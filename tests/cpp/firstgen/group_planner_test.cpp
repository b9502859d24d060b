// The device-following planner's rules: which input groups an operator continues, which
// groups the simplification drops, the ordered index of its open groups, and the
// assignment with its in-place merges.
#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "firstgen/group/group_rules.hpp"
#include "firstgen/group_planner/group_order.hpp"
#include "firstgen/group_planner/group_plan.hpp"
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

namespace {

struct FakeOp {
    std::vector<int> inputs;
    size_t consumers = 0;
    std::string device;
    int64_t group = -1;
};

struct FakeGroup {
    int64_t number;
    std::deque<int> ops;
    GroupState state;
};

// Operators and groups as the host holds them; `moved` counts the operators a join put
// before or after the larger group's.
struct FakeHost {
    using Group = int;
    using Op = int;
    std::vector<FakeOp> ops;
    std::vector<FakeGroup> groups;
    int64_t last_number = 0;
    size_t moved = 0;

    int64_t number(int g) { return groups[g].number; }
    size_t size(int g) { return groups[g].ops.size(); }
    bool ends_with(int g, int op) { return !groups[g].ops.empty() && groups[g].ops.back() == op; }
    bool continues(int g, int op) {
        return continues_group(groups[g].state.extended, groups[g].state.device, ops[op].device);
    }
    template <class F>
    void members(int g, F f) {
        for (int op : groups[g].ops) f(op);
    }
    int make_group() {
        groups.push_back(FakeGroup{++last_number, {}, {}});
        return static_cast<int>(groups.size() - 1);
    }
    int join(const std::vector<int>& gs, size_t larger) {
        const int merged = make_group();
        groups[merged].state.device = groups[gs[0]].state.device;
        std::deque<int> taken = std::move(groups[gs[larger]].ops);
        groups[gs[larger]].ops.clear();
        for (size_t k = larger; k-- > 0;)
            for (auto it = groups[gs[k]].ops.rbegin(); it != groups[gs[k]].ops.rend(); ++it, ++moved)
                taken.push_front(*it);
        for (size_t k = larger + 1; k < gs.size(); ++k)
            for (int op : groups[gs[k]].ops) {
                taken.push_back(op);
                ++moved;
            }
        groups[merged].ops = std::move(taken);
        return merged;
    }
    void add(int g, int op) {
        admit_operator(groups[g].state, ops[op].device, ops[op].consumers);
        groups[g].ops.push_back(op);
    }
    template <class F>
    void for_each_input(int op, F f) {
        for (int input : ops[op].inputs) f(input);
    }
    bool joins_loop(int) { return false; }
    int64_t carried_number(int op) { return ops[op].group; }
    void set_number(int op, int64_t n) { ops[op].group = n; }
};

// The assignment as a walk over the list, each merge copying every member into a new group
// and writing every member's number at once.
void assign_by_copying(FakeHost& h, std::vector<int>& open, int op) {
    std::vector<int> found;
    for (int input : h.ops[op].inputs) {
        auto it = std::find_if(open.begin(), open.end(), [&](int g) { return h.groups[g].number == h.ops[input].group; });
        if (it == open.end()) npu::fail("[BUG] get input op group error: IndexError('list index out of range')");
        if (!h.ends_with(*it, input)) npu::fail("[BUG] last group op is not equal to input_op");
        if (std::find(found.begin(), found.end(), *it) == found.end()) found.push_back(*it);
    }
    std::vector<int> merging;
    for (int g : found)
        if (h.continues(g, op)) merging.push_back(g);
    int receiving;
    if (merging.size() == 1) {
        receiving = merging[0];
    } else if (merging.size() > 1) {
        receiving = h.make_group();
        h.groups[receiving].state.device = h.groups[merging[0]].state.device;
        for (int g : merging)
            for (int member : h.groups[g].ops) {
                h.groups[receiving].ops.push_back(member);
                h.ops[member].group = h.groups[receiving].number;
            }
    } else {
        receiving = h.make_group();
    }
    for (int g : merging) open.erase(std::find(open.begin(), open.end(), g));
    open.push_back(receiving);
    h.add(receiving, op);
    h.ops[op].group = h.groups[receiving].number;
}

struct Outcome {
    std::string error;
    std::vector<std::pair<int64_t, std::deque<int>>> open;  // number and operators, in list order
    std::vector<int64_t> numbers;                            // each operator's group number
    bool operator==(const Outcome& o) const { return error == o.error && open == o.open && numbers == o.numbers; }
};

Outcome outcome(const FakeHost& h, const std::vector<int>& open, std::string error) {
    Outcome out{std::move(error), {}, {}};
    for (int g : open) out.open.emplace_back(h.groups[g].number, h.groups[g].ops);
    for (const FakeOp& op : h.ops) out.numbers.push_back(op.group);
    return out;
}

// Assigns `order` in two calls (the second sees the first's groups as already open), as
// the planner does and as the copying walk does.
std::pair<Outcome, Outcome> both_ways(const std::vector<FakeOp>& ops, const std::vector<int>& order, size_t split) {
    FakeHost planned{ops, {}, 0, 0}, copied{ops, {}, 0, 0};
    std::vector<int> open_planned, open_copied;
    std::string error_planned, error_copied;
    for (auto [from, to] : {std::pair<size_t, size_t>{0, split}, {split, order.size()}}) {
        GroupPlan<FakeHost> plan(planned);
        for (int g : open_planned) plan.open(g);
        try {
            for (size_t i = from; i < to && error_planned.empty(); ++i) plan.assign(order[i]);
        } catch (const npu::Error& e) {
            error_planned = e.what();
        }
        plan.write_numbers();
        open_planned.clear();
        plan.for_each_open([&](int g) { open_planned.push_back(g); });
        try {
            for (size_t i = from; i < to && error_copied.empty(); ++i) assign_by_copying(copied, open_copied, order[i]);
        } catch (const npu::Error& e) {
            error_copied = e.what();
        }
        if (!error_planned.empty() || !error_copied.empty()) break;
    }
    return {outcome(planned, open_planned, error_planned), outcome(copied, open_copied, error_copied)};
}

// A random graph in running order: up to three inputs each (sometimes one read twice),
// random devices; `miscount` of the operators list one reader fewer than they have.
std::vector<FakeOp> random_graph(std::mt19937& random, int n, int miscount) {
    static const char* devices[] = {"npu", "npu", "npu", "cpu", "cpu_npu", "ignore", "skip"};
    std::vector<FakeOp> ops(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        ops[i].device = devices[std::uniform_int_distribution<int>(0, 6)(random)];
        const int inputs = i == 0 ? 0 : std::uniform_int_distribution<int>(0, 3)(random);
        for (int k = 0; k < inputs; ++k) {
            // mostly recent operators, so chains and merges form
            const int back = std::min(i, 1 + std::uniform_int_distribution<int>(0, 3)(random) *
                                                 std::uniform_int_distribution<int>(0, 3)(random));
            const int input = i - back;
            ops[i].inputs.push_back(input);
            if (std::find(ops[i].inputs.begin(), ops[i].inputs.end() - 1, input) == ops[i].inputs.end() - 1)
                ++ops[input].consumers;
        }
    }
    for (int k = 0; k < miscount; ++k) {
        FakeOp& op = ops[std::uniform_int_distribution<int>(0, n - 1)(random)];
        if (op.consumers > 0) --op.consumers;
    }
    return ops;
}

}  // namespace

TEST_CASE("the assignment with in-place merges gives the groups, order, numbers and errors of copying ones") {
    std::mt19937 random(59);
    int failed = 0, merged = 0;
    for (int round = 0; round < 300; ++round) {
        const int n = std::uniform_int_distribution<int>(1, 120)(random);
        const std::vector<FakeOp> ops = random_graph(random, n, round % 3 == 0 ? 2 : 0);
        std::vector<int> order(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) order[i] = i;
        const size_t split = std::uniform_int_distribution<size_t>(0, order.size())(random);
        auto [planned, copied] = both_ways(ops, order, split);
        INFO("round " << round);
        CHECK(planned == copied);
        failed += planned.error.empty() ? 0 : 1;
        for (const auto& [number, members] : planned.open) merged += members.size() > 3 ? 1 : 0;
    }
    // both kinds of plan occur: whole ones with large merged groups, and failed lookups
    CHECK(failed > 10);
    CHECK(merged > 100);
}

TEST_CASE("a chain whose every link brings a group of its own moves each operator once") {
    // x, then per link a weight (its own group) and the link reading the chain and the
    // weight; at the end of the chain a link reading the weight first.
    for (bool weight_first : {false, true}) {
        const int links = 2000;
        std::vector<FakeOp> ops(1);
        ops[0].device = "npu";
        int prev = 0;
        for (int i = 0; i < links; ++i) {
            FakeOp weight, link;
            weight.device = "ignore";
            link.device = "npu";
            const int w = static_cast<int>(ops.size());
            link.inputs = weight_first ? std::vector<int>{w, prev} : std::vector<int>{prev, w};
            weight.consumers = 1;
            ops.push_back(weight);
            ops[prev].consumers = 1;
            ops.push_back(link);
            prev = w + 1;
        }
        FakeHost host{ops, {}, 0, 0};
        GroupPlan<FakeHost> plan(host);
        for (int i = 0; i < static_cast<int>(ops.size()); ++i) plan.assign(i);
        plan.write_numbers();
        std::vector<int> open;
        plan.for_each_open([&](int g) { open.push_back(g); });
        FakeHost copied{ops, {}, 0, 0};
        std::vector<int> open_copied;
        for (int i = 0; i < static_cast<int>(ops.size()); ++i) assign_by_copying(copied, open_copied, i);
        CHECK(outcome(host, open, "") == outcome(copied, open_copied, ""));
        REQUIRE(open.size() == 1);
        const FakeGroup& chain = host.groups[open[0]];
        CHECK(chain.ops.size() == ops.size());
        CHECK(std::is_sorted(chain.ops.begin(), chain.ops.end()) == !weight_first);
        CHECK(std::all_of(host.ops.begin(), host.ops.end(), [&](const FakeOp& op) { return op.group == chain.number; }));
        // each link merges the chain with its weight: only the weight moves
        CHECK(host.moved == static_cast<size_t>(links));
        CHECK(chain.number == 1 + 2 * links);
    }
}
