// The first-generation driver's plain parts: when the write pass lets each value go.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ir/compile_graph.hpp"
#include "platform/d100_driver/output_marks.hpp"
#include "platform/d100_driver/own_forms.hpp"
#include "platform/d100_driver/pattern_stages.hpp"
#include "platform/d100_driver/value_release.hpp"
#include "test_support.hpp"

using npu::ErrorKind;
using npu::d100::value_release_points;
using npu::ir::CompileGraph;
using npu::ir::Operator;

namespace {

// Operators go by name throughout a case, so the expected releases can be compared without knowing
// the pointers a fresh graph hands out. Each name used in a link, an alias or a release must stand
// in `order` or `unlisted`.
struct Case {
    const char* what;
    std::vector<std::string> order;                            // written in this order
    std::vector<std::string> unlisted;                         // made but never written
    std::vector<std::pair<std::string, std::string>> links;    // producer -> reader
    std::vector<std::pair<std::string, std::string>> aliases;  // alias -> target
    // An operator after which nothing is let go has no entry here, not an empty one; each list is
    // in the order the values are reported.
    std::map<std::string, std::vector<std::string>> released;  // written operator -> values let go after it
};

// The operators of `c` made and linked, the order's operators in order.
std::vector<Operator*> build(CompileGraph& g, const Case& c) {
    // Listed and unlisted operators share this map and are all made before any link, so a link or
    // an alias may join one kind to the other.
    std::map<std::string, Operator*> by_name;
    for (const auto* names : {&c.order, &c.unlisted})
        for (const std::string& name : *names) by_name[name] = &g.make<Operator>(name);
    // `at` and not `[]`: a misspelt name in a case throws here, where `[]` would link through a
    // null pointer.
    for (const auto& [producer, reader] : c.links) CompileGraph::link(*by_name.at(producer), *by_name.at(reader));
    for (const auto& [alias, target] : c.aliases) by_name.at(alias)->set_alias_target(by_name.at(target));
    // Only the listed operators are returned. The unlisted ones stay reachable through links and
    // aliases alone, which is how a case shows the release pass an operator outside the order.
    std::vector<Operator*> order;
    for (const std::string& name : c.order) order.push_back(by_name.at(name));
    return order;
}

}  // namespace

// Each case is built in a graph of its own and the positions returned are turned back into names.
// In the first case s0 is written at position 2 and is the last reader of x and c0, so both go
// there; s0 itself waits for s1 at position 4, where c1 goes too, and s1, which has no reader,
// goes at its own write.
TEST_CASE("a value goes once its operator, its readers and its aliases' readers are written") {
    const std::vector<Case> cases = {
        {"a chain of selects over constants: each constant goes with its select",
         {"x", "c0", "s0", "c1", "s1"}, {},
         {{"x", "s0"}, {"c0", "s0"}, {"s0", "s1"}, {"c1", "s1"}}, {},
         {{"s0", {"x", "c0"}}, {"s1", {"s0", "c1", "s1"}}}},
        {"a constant read early and late stays until its last reader",
         {"c", "a", "b", "d"}, {},
         {{"c", "a"}, {"c", "d"}}, {},
         {{"a", {"a"}}, {"b", {"b"}}, {"d", {"c", "d"}}}},
        {"a reader written before the operator leaves it to its own write",
         {"r", "c"}, {},
         {{"c", "r"}}, {},
         {{"r", {"r"}}, {"c", {"c"}}}},
        {"a reader outside the order reads nothing",
         {"c", "a"}, {"pruned"},
         {{"c", "pruned"}}, {},
         {{"c", {"c"}}, {"a", {"a"}}}},
        {"a view reads its target's value for its own readers, at any depth",
         {"c", "v", "a", "w", "r"}, {},
         {{"c", "v"}, {"v", "a"}, {"v", "w"}, {"w", "r"}}, {{"v", "c"}, {"w", "v"}},
         {{"a", {"a"}}, {"r", {"c", "v", "w", "r"}}}},
        {"an alias chain through an unlisted operator still reaches the listed target",
         {"c", "w", "r"}, {"v"},
         {{"w", "r"}}, {{"w", "v"}, {"v", "c"}},
         {{"r", {"c", "w", "r"}}}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        CompileGraph g;
        const std::vector<Operator*> order = build(g, c);
        // points[i] holds positions in `order`: the values let go once operator i is written.
        const std::vector<std::vector<size_t>> points = value_release_points(order);
        // A REQUIRE, since the loop below indexes `order` by the positions of `points`.
        REQUIRE(points.size() == order.size());
        std::map<std::string, std::vector<std::string>> released;
        size_t count = 0;
        for (size_t i = 0; i < points.size(); ++i) {
            count += points[i].size();
            // The `[]` makes an entry only when something is released, which matches the cases
            // leaving out operators such as x and c0 that release nothing.
            for (size_t j : points[i]) released[order[i]->name_].push_back(order[j]->name_);
        }
        CHECK(released == c.released);
        CHECK(count == order.size());  // every written value goes exactly once
    }
}

// Following a's target gives b and following b's gives a again, so no end of the chain exists
// whose value the readers could be counted for.
TEST_CASE("an alias chain that comes back on itself is refused") {
    CompileGraph g;
    Operator& a = g.make<Operator>("a");
    Operator& b = g.make<Operator>("b");
    a.set_alias_target(&b);
    b.set_alias_target(&a);
    CHECK_FAILS_WITH(value_release_points({&a, &b}), ErrorKind::Assertion, "[BUG] the aliases of a form a cycle");
    b.clear_alias_target();  // the links are counted: break the cycle before the graph goes
}

TEST_CASE("no operators, no release points") { CHECK(value_release_points({}).empty()); }

// The holders keep one slot for each name given to the constructor, in its order, with a repeated
// operator in two slots and null where no operator has the name. The marks then move through the
// slots: out to after to last, and other to beside.
TEST_CASE("an output's mark goes to the operator that follows it or replaces it") {
    using npu::d100::OutputMarks;
    using npu::ir::IoRole;
    CompileGraph g;
    Operator &x = g.make<Operator>("x"), &out = g.make<Operator>("out"), &other = g.make<Operator>("other");
    Operator &after = g.make<Operator>("after"), &beside = g.make<Operator>("beside"), &last = g.make<Operator>("last");
    CompileGraph::link(x, out);
    CompileGraph::link(x, other);
    CompileGraph::link(x, beside);  // placed after out, but reads only x
    CompileGraph::link(out, after);
    CompileGraph::link(after, last);
    out.io_type_ = IoRole::Out;
    other.io_type_ = IoRole::Out;
    // "out" named twice, "missing" named by no operator
    OutputMarks marks({&out, &other, &out, nullptr});

    // Being placed after an output is not enough to take its mark: beside does not read out, so
    // out keeps it.
    marks.placed_after(beside, out);
    CHECK(OutputMarks::marked(out));
    CHECK_FALSE(OutputMarks::marked(beside));
    marks.placed_after(after, x);  // reads x's follower, not placed after an output
    CHECK_FALSE(OutputMarks::marked(after));

    // The order of these two calls matters: last can take the mark from after only once after has
    // taken it from out.
    marks.placed_after(after, out);
    marks.placed_after(last, after);  // a follower of a follower takes it on
    // Both slots that named out moved together, the slot of other is untouched and the null one
    // stays null.
    CHECK(marks.holders() == std::vector<Operator*>{&last, &other, &last, nullptr});
    // A mark is moved, not copied: the operators it passed through end with no role.
    CHECK(out.io_type_.role() == IoRole::None);
    CHECK(after.io_type_.role() == IoRole::None);
    CHECK(last.io_type_.text() == "out");

    marks.removed(x, nullptr);  // no mark, nothing to hand over
    // Unlike a placement, a removal needs no link: beside does not read other and still takes its
    // mark, being the replacement named.
    marks.removed(other, &beside);
    CHECK(marks.holders() == std::vector<Operator*>{&last, &beside, &last, nullptr});
    CHECK(OutputMarks::marked(beside));
    // last holds a mark by now, so taking it out with no replacement would leave an output of the
    // model without an operator.
    CHECK_FAILS_WITH(marks.removed(last, nullptr), ErrorKind::Assertion,
                     "[BUG] the model output last is taken out and no operator replaces it");
}

TEST_CASE("the pattern stages apply each rule where the one matcher finds its pattern, rule by rule") {
    using npu::d100::apply_rules;
    using npu::d100::PatternRule;
    using npu::passes::Pattern;
    CompileGraph g;
    // The patterns below match on `type_`, so each operator needs it set besides its name.
    auto make = [&](const char* name, const char* type) -> Operator& {
        Operator& op = g.make<Operator>(name);
        op.type_ = type;
        return op;
    };
    Operator &x = make("x", "Placeholder"), &add = make("add", "Add"), &mul = make("mul", "Mul"),
             &add2 = make("add2", "Add");
    CompileGraph::link(x, add);
    CompileGraph::link(add, mul);
    CompileGraph::link(x, add2);
    // The order of this list is the order in which a rule visits the operators.
    const std::vector<Operator*> ops{&x, &add, &mul, &add2};
    std::vector<std::string> seen;
    // Makes a rule's action that notes the rule and the operator it was called on, and reports
    // whether it changed the graph as told by `changes`; nothing is really rewritten.
    auto noting = [&](const char* rule, bool changes) {
        return [&seen, rule, changes](Operator& op) {
            seen.push_back(std::string(rule) + ":" + op.name_);
            return changes;
        };
    };
    // Only mul has an Add as its input, while both add and add2 match the second pattern, whose
    // leaf takes an operator of any type.
    const std::vector<PatternRule> rules{
        {"mul of add", Pattern::node("Mul", {Pattern::leaf("Add")}), noting("mul", true)},
        {"any add", Pattern::node("Add|Sub", {Pattern::leaf("*")}), noting("add", false)},
    };
    // Three calls are made but only the one that returned true is counted.
    CHECK(apply_rules(rules, ops) == 1);  // the second rule leaves the graph as it is
    // mul comes first although add stands before it in `ops`: a rule goes over the whole list
    // before the next rule starts.
    CHECK(seen == std::vector<std::string>{"mul:mul", "add:add", "add:add2"});
    CHECK(apply_rules({}, ops) == 0);
}

// The refusals are split into lines to print and one to raise, so that none is lost and none is
// shown twice.
TEST_CASE("a refused compile prints the operators' own-form refusals in list order and raises the last") {
    using npu::d100::refusal_end;
    const std::vector<std::string> lines{"[ERROR] a", "[ERROR] b", "[ERROR] c"};
    // the sweeps' refusal is one of them: every line in order, the last raised
    auto end = refusal_end(lines, "[ERROR] a");
    // "[ERROR] a" is already among the lines, so it is printed in its own place and the last line,
    // c, is raised in its stead.
    CHECK(end.printed == std::vector<std::string>{"[ERROR] a", "[ERROR] b"});
    CHECK(end.raised == "[ERROR] c");
    // another refusal stays the one raised, after every own-form line
    end = refusal_end(lines, "[ERROR] shapes");
    CHECK(end.printed == lines);
    CHECK(end.raised == "[ERROR] shapes");
    end = refusal_end({}, "[ERROR] shapes");
    CHECK(end.printed.empty());
    CHECK(end.raised == "[ERROR] shapes");
}
