// The rewrite rules on hand-built operator lists: the runner's order of checks and
// replacements, the Log-of-Softmax and LogSoftmax rules in their NPU and MCU forms (list,
// links, running order, names, axis), what they leave alone, and their refusals.
#include <string>
#include <vector>

#include "firstgen/ops/compile_graph.hpp"
#include "firstgen/ops/op_services.hpp"
#include "firstgen/ops/operator.hpp"
#include "firstgen/rewrite_rules/rule_engine.hpp"
#include "firstgen/rewrite_rules/softmax_log_rules.hpp"
#include "ir/compile_graph.hpp"
#include "fused_maker.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::rewrite;
using namespace npu::firstgen::testing;

namespace {

// A table whose rule r matches `left[r]` more times, at position r, recording each call.
struct CountingTable {
    // One entry per rule, so its length is also the number of rules that size() reports to the
    // runner.
    std::vector<int> left;
    std::vector<std::string> calls;
    size_t size() const { return left.size(); }
    // The answer depends on the counter alone and not on the list. The rule's own index serves as
    // the position, which lets the log show that the runner hands it on to replace unchanged; -1
    // means no match.
    int64_t check(size_t rule, std::vector<int>&) {
        calls.push_back("check " + std::to_string(rule));
        return left[rule] > 0 ? static_cast<int64_t>(rule) : -1;
    }
    // Using up one match here is what ends the runner's loop, since check would otherwise report
    // the same place forever.
    void replace(size_t rule, std::vector<int>& list, int64_t at) {
        calls.push_back("replace " + std::to_string(rule) + " at " + std::to_string(at));
        --left[rule];
        list.push_back(static_cast<int>(rule));
        // With {2, 0} this fires on the second replacement of rule 0, while the runner is still
        // busy with that rule. The length test keeps it from happening twice, as the table then
        // has three entries.
        if (rule == 0 && left[0] == 0 && left.size() == 2) left.push_back(1);  // a rule added during the run
    }
};

// Operators of one compile: made in `owner`, placed in the compile's order as they are made.
struct Graph {
    ir::CompileGraph owner;  // outlives the compile, whose order links its operators
    CompileServices compile;
    // Takes the address of compile, so it must be declared after it; members are destroyed in
    // reverse order, and the scope therefore ends before the services it points to.
    OpServicesScope scope{&compile};
    // The list the rules rewrite. It is separate from the running order, and the tests compare the
    // two because a rewrite treats them differently.
    OperatorList list;

    // Links and places the operator in one step, so inputs must be made first, and the order of
    // the calls is both the list order and the running order. An operator named twice in `inputs`
    // gets two links.
    Operator& op(const std::string& name, const std::string& type, std::vector<Operator*> inputs = {}) {
        Operator& made = owner.make<Operator>(name);
        made.type_ = type;
        // The axis is set only where a rule reads it; the tests look for this -1 again as
        // softmax_axis on the fused operators.
        if (type == "Softmax" || type == "LogSoftmax") made.extra_attr_.set("axis", int64_t{-1});
        for (Operator* in : inputs) ir::CompileGraph::link(*in, made);
        made.place_in_order(nullptr, Position::After);
        list.emplace_back(&made);
        return made;
    }
    // Reads the running order of the compile and not `list`, so operators that a rule has taken
    // out of the list still show up here.
    std::vector<std::string> order() const { return names(compile.graph.running_order().links()); }
};

std::vector<std::string> types(const OperatorList& ops) {
    std::vector<std::string> out;
    for (const ir::OpRef& op : ops) out.push_back(op->type_);
    return out;
}

// The two settings differ in the last flag alone: true gives the pair of fused operators, false
// the single one.
const RuleSettings NPU{true, "NPU64", true};
const RuleSettings MCU{true, "NPU64", false};

}  // namespace

// Rule 0 is checked three times, as a check follows each replacement and only the third finds
// nothing. Rule 1 has no match, and rule 2 is reached although it did not exist when the run
// began, so the runner must ask for the size again as it goes and not keep the first value of 2.
TEST_CASE("the runner applies a rule until its check finds nothing, then the next, the table counted anew") {
    CountingTable table{{2, 0}, {}};
    std::vector<int> list;
    run_rules(table, list);
    CHECK(table.calls == std::vector<std::string>{"check 0", "replace 0 at 0", "check 0", "replace 0 at 0", "check 0",
                                                  "check 1", "check 2", "replace 2 at 2", "check 2"});
    CHECK(list == std::vector<int>{0, 0, 2});

    // A table without rules makes no call at all, even though the list still holds three entries
    // from the run above.
    CountingTable none{{}, {}};
    run_rules(none, list);
    CHECK(none.calls.empty());
}

// Follows one rewrite through all it touches: the list, the links in both directions, the running
// order, the names, the axis and the report to the callback. In the list the Softmax and the Log
// leave and two operators come in, so the length stays at four.
TEST_CASE("a Log of a Softmax becomes the NPU pair in the Softmax's place") {
    Graph g;
    Operator& producer = g.op("p", "Placeholder");
    Operator& softmax = g.op("s", "Softmax", {&producer});
    Operator& log = g.op("head/log", "Log", {&softmax});
    Operator& consumer = g.op("c", "Identity", {&log});
    Maker maker(g.owner);
    std::vector<Replacement> seen;
    // The callback is optional; the MCU test below builds the rules without it.
    BuiltInRules rules(NPU, maker, [&seen](const Replacement& r) { seen.push_back(r); });
    OperatorList& list = g.list;
    run_rules(rules, list);

    CHECK(types(list) == std::vector<std::string>{"Placeholder", "SoftmaxAndLogBefore", "SoftmaxAndLog", "Identity"});
    CHECK(names(list) == std::vector<std::string>{"p", "head/log(Contain Softmax)", "head/log(Contain Softmax)", "c"});
    Operator &before = firstgen_operator(*list[1]), &main = firstgen_operator(*list[2]);
    // Both fused operators bear the same name, so comparing names cannot tell them apart. The next
    // two lines compare addresses, and they show that the main operator comes first among the
    // producer's readers although it stands second in the list.
    CHECK(names(producer.output_links()) == names(std::vector<Operator*>{&main, &before}));
    CHECK(producer.output_links()[0] == &main);
    CHECK(producer.output_links()[1] == &before);
    REQUIRE(main.input_links().size() == 2);
    // The order of the inputs matters: the producer's value is input 0 and the result of the
    // Before operator is input 1.
    CHECK((main.input_links()[0] == &producer && main.input_links()[1] == &before));
    REQUIRE(main.output_links().size() == 1);
    CHECK(main.output_links()[0] == &consumer);
    REQUIRE(before.input_links().size() == 1);
    CHECK(before.input_links()[0] == &producer);
    REQUIRE(before.output_links().size() == 1);
    CHECK(before.output_links()[0] == &main);
    REQUIRE(consumer.input_links().size() == 1);
    CHECK(consumer.input_links()[0] == &main);
    // in the running order the pair stands around the Log, which (like the Softmax) stays there
    CHECK(g.order() == std::vector<std::string>{"p", "s", "head/log(Contain Softmax)", "head/log",
                                                "head/log(Contain Softmax)", "c"});
    // The Before operator is made first, the same order in which the two stand in the list.
    CHECK(maker.made == std::vector<std::string>{"OpsSoftmaxAndLogBefore", "OpsSoftmaxAndLog"});
    CHECK(std::get<int64_t>(*before.extra_attr_.find("softmax_axis")) == -1);
    CHECK(std::get<int64_t>(*main.extra_attr_.find("softmax_axis")) == -1);
    // the operators taken out keep their own links
    CHECK(names(softmax.output_links()) == std::vector<std::string>{"head/log"});
    // These links are left alone although the consumer's input now points to the new operator, so
    // a link of a removed operator need not have a counterpart at its other end.
    CHECK(names(log.output_links()) == std::vector<std::string>{"c"});
    REQUIRE(seen.size() == 1);
    // The report names both removed operators as well as both new ones, and their addresses remain
    // valid because g.owner still holds them.
    CHECK((seen[0].matched == &log && seen[0].softmax == &softmax && seen[0].before == &before &&
           seen[0].fused == &main));
}

TEST_CASE("the MCU form puts one operator in the Softmax's place") {
    Graph g;
    Operator& producer = g.op("p", "Placeholder");
    Operator& softmax = g.op("s", "Softmax", {&producer});
    // Its place shows which index the fused operator takes: it lands at 1, where the Softmax stood
    // and ahead of q, and not at 3, where the Log stood.
    Operator& between = g.op("q", "Identity", {&producer});  // in the list between the Softmax and the Log
    Operator& log = g.op("l", "Log", {&softmax});
    // Two reads make two links on each side, and the rewrite has to move both of them; moving just
    // the first would leave the consumer reading the Log.
    Operator& consumer = g.op("c", "Add", {&log, &log});  // reads the Log twice
    Maker maker(g.owner);
    BuiltInRules rules(MCU, maker);
    run_rules(rules, g.list);

    CHECK(types(g.list) == std::vector<std::string>{"Placeholder", "SoftmaxAndLogMcu", "Identity", "Add"});
    Operator& mcu = firstgen_operator(*g.list[1]);
    CHECK(mcu.name_ == "l(Contain Softmax)");
    // The new reader takes over the Softmax's slot among the producer's readers, which keeps q in
    // second place.
    CHECK(names(producer.output_links()) == std::vector<std::string>{"l(Contain Softmax)", "q"});
    CHECK(names(mcu.input_links()) == std::vector<std::string>{"p"});
    CHECK(names(mcu.output_links()) == std::vector<std::string>{"c", "c"});
    CHECK((consumer.input_links()[0] == &mcu && consumer.input_links()[1] == &mcu));
    // In the running order the new operator follows the Log, so it comes after q here while it
    // comes before q in the list. The Softmax and the Log both remain.
    CHECK(g.order() == std::vector<std::string>{"p", "s", "q", "l", "l(Contain Softmax)", "c"});
    CHECK(maker.made == std::vector<std::string>{"OpsSoftmaxAndLogMcu"});
    (void)softmax;
    (void)between;
}

// One operator is replaced by two, so the list grows from two entries to three. With no separate
// Softmax involved, the axis comes from the LogSoftmax itself.
TEST_CASE("a LogSoftmax becomes the pair where it stood, placed around it in the order") {
    Graph g;
    Operator& producer = g.op("p", "Placeholder");
    Operator& log_softmax = g.op("ls", "LogSoftmax", {&producer});  // an output without readers
    Maker maker(g.owner);
    BuiltInRules rules(NPU, maker);
    run_rules(rules, g.list);
    CHECK(types(g.list) == std::vector<std::string>{"Placeholder", "SoftmaxAndLogBefore", "SoftmaxAndLog"});
    CHECK(g.order() == std::vector<std::string>{"p", "ls(Contain Softmax)", "ls", "ls(Contain Softmax)"});
    // There were no readers to take over, and a missing consumer must not stop the rewrite.
    CHECK(g.list[2]->output_links().empty());
    CHECK(std::get<int64_t>(*firstgen_operator(*g.list[2]).extra_attr_.find("softmax_axis")) == -1);
    // The fused operators have types of their own, so the rule does not match its own result and
    // the run comes to an end.
    CHECK(find_match(Rule::LogSoftmax, g.list) == -1);
    (void)log_softmax;
}

// The chain is x, s1, l1, ls, s2, l2. Each Softmax and Log pair shrinks to one operator and the
// LogSoftmax is exchanged one for one, which takes the list from six entries to four.
TEST_CASE("every place is rewritten: two Log-of-Softmax pairs, then a LogSoftmax") {
    Graph g;
    Operator& x = g.op("x", "Placeholder");
    Operator& s1 = g.op("s1", "Softmax", {&x});
    Operator& l1 = g.op("l1", "Log", {&s1});
    Operator& ls = g.op("ls", "LogSoftmax", {&l1});
    Operator& s2 = g.op("s2", "Softmax", {&ls});
    g.op("l2", "Log", {&s2});
    // A match is reported at the Log, index 2, and not at its Softmax, index 1.
    CHECK(find_match(Rule::SoftmaxAndLog, g.list) == 2);
    CHECK(find_match(Rule::LogSoftmax, g.list) == 3);
    Maker maker(g.owner);
    std::vector<std::string> matched;
    BuiltInRules rules(MCU, maker, [&matched](const Replacement& r) { matched.push_back(r.matched->name_); });
    run_rules(rules, g.list);
    // The first rule runs until nothing is left for it before the second begins, so l2 is
    // rewritten ahead of ls although ls stands earlier in the chain.
    CHECK(matched == std::vector<std::string>{"l1", "l2", "ls"});
    CHECK(names(g.list) == std::vector<std::string>{"x", "l1(Contain Softmax)", "ls(Contain Softmax)",
                                                    "l2(Contain Softmax)"});
    // each fused operator reads the one before it
    for (size_t i = 1; i < g.list.size(); ++i) {
        // This also covers links between operators that were themselves replaced: the first rule
        // linked l2's fused operator to ls, and the second rule has to redirect that link.
        REQUIRE(g.list[i]->input_links().size() == 1);
        CHECK(g.list[i]->input_links()[0] == g.list[i - 1].get());
    }
    // a second run finds nothing
    run_rules(rules, g.list);
    CHECK(matched.size() == 3);
}

// Taking out a Softmax is possible only if nothing but the Log needs its value. The first two
// groups break that condition in different ways, and the last two have no Softmax in front of the
// Log.
TEST_CASE("what the rules leave as it is") {
    Graph g;
    Operator& p = g.op("p", "Placeholder");
    Operator& shared = g.op("shared", "Softmax", {&p});
    g.op("log", "Log", {&shared});
    g.op("other", "Identity", {&shared});  // a second reader of the Softmax
    Operator& output = g.op("output", "Softmax", {&p});
    // The Log below is its only reader, so the role as a model output is the one thing that rules
    // this match out.
    output.io_type_ = ir::IoRole::Out;  // a Softmax that is a model output
    g.op("log2", "Log", {&output});
    Operator& exp = g.op("e", "Exp", {&p});
    g.op("log3", "Log", {&exp});  // a Log of no Softmax
    // The check has to cope with an empty input list before it looks at the first input.
    g.op("log4", "Log");          // a Log without input
    const std::vector<std::string> before = names(g.list);
    const std::vector<std::string> order = g.order();
    for (Rule rule : RULES) CHECK(find_match(rule, g.list) == -1);

    // a LogSoftmax, for the settings that switch both rules off
    g.op("ls", "LogSoftmax", {&p});
    Maker maker(g.owner);
    // Each entry fails for a different reason, the first flag being false or the name being other
    // than NPU64. The last flag differs as well, so neither form is made when the rules are off.
    for (const RuleSettings& off : {RuleSettings{false, "NPU64", true}, RuleSettings{true, "NPU32", false}}) {
        BuiltInRules rules(off, maker);
        run_rules(rules, g.list);
    }
    CHECK(maker.made.empty());
    CHECK(names(shared.output_links()) == std::vector<std::string>{"log", "other"});
    // The one extra entry is the LogSoftmax added above, which would have matched under the NPU or
    // MCU settings.
    CHECK(g.list.size() == before.size() + 1);
    CHECK(order.size() + 1 == g.order().size());
}

// replace_match tests the place again instead of relying on an earlier find_match. A failure
// halfway would leave links and list at odds, so the tests at the end make sure that no operator
// was made and that list and order are as before.
TEST_CASE("a replacement at a place that is no match is refused before anything changes") {
    Graph g;
    Operator& p = g.op("p", "Placeholder");
    Operator& s = g.op("s", "Softmax", {&p});
    g.op("l", "Log", {&s});
    Maker maker(g.owner);
    // Position 1 holds the Softmax, but a match has to be named by the position of its Log.
    CHECK_FAILS_WITH(replace_match(Rule::SoftmaxAndLog, g.list, 1, true, maker), ErrorKind::Assertion,
                     "[BUG] s is no place where the Log of a Softmax rule applies");
    CHECK_FAILS_WITH(replace_match(Rule::LogSoftmax, g.list, 2, true, maker), ErrorKind::Assertion,
                     "[BUG] l is no place where the LogSoftmax rule applies");
    // The list has three entries, so 3 is the first position past the end; this gives an Index
    // error where a wrong operator gives an Assertion.
    CHECK_FAILS_WITH(replace_match(Rule::SoftmaxAndLog, g.list, 3, true, maker), ErrorKind::Index,
                     "[BUG] the rewrite rules have no operator at position 3");

    // a Softmax its producer does not list as a reader, and one missing from the list
    p.output_links().clear();
    // Only the producer's side of the link is gone. The Softmax still names p as its input, so the
    // place matches and the refusal comes from the check for the slot that the fused operator
    // would take over.
    CHECK_FAILS_WITH(replace_match(Rule::SoftmaxAndLog, g.list, 2, true, maker), ErrorKind::Assertion,
                     "[BUG] s is not among the readers of its input p");
    // Mends the link so that the next refusal can have one cause only: the Softmax missing from
    // the list, which also moves the Log from position 2 to 1.
    p.output_links().emplace_back(&s);
    g.list.erase(g.list.begin() + 1);
    CHECK_FAILS_WITH(replace_match(Rule::SoftmaxAndLog, g.list, 1, true, maker), ErrorKind::Assertion,
                     "[BUG] s is not in the operator list the rewrite rules rewrite");
    CHECK(maker.made.empty());
    CHECK(names(g.list) == std::vector<std::string>{"p", "l"});
    // The Softmax is still in the running order, as the erase above touched only the list.
    CHECK(g.order() == std::vector<std::string>{"p", "s", "l"});
}

// The built-in rule passes over this Log because o needs the Softmax too. Here the Softmax is kept
// and the pair takes index 3, where the Log stood, so the list grows from five entries to six.
TEST_CASE("a Log of a Softmax that others read becomes the NPU pair in the Log's place, the Softmax staying") {
    Graph g;
    Operator& producer = g.op("p", "Placeholder");
    Operator& softmax = g.op("s", "Softmax", {&producer});
    Operator& other = g.op("o", "Identity", {&softmax});
    Operator& log = g.op("l", "Log", {&softmax});
    Operator& consumer = g.op("c", "Identity", {&log});
    CHECK(find_match(Rule::SoftmaxAndLog, g.list) == -1);
    REQUIRE(find_log_of_shared_softmax(g.list) == 3);
    Maker maker(g.owner);
    // The position has to come from find_log_of_shared_softmax; the built-in search above returns
    // -1 for this same list.
    const Replacement done = replace_log_of_shared_softmax(g.list, 3, true, maker);

    CHECK(names(g.list) == std::vector<std::string>{"p", "s", "o", "l(Contain Softmax)", "l(Contain Softmax)", "c"});
    CHECK(types(g.list) ==
          std::vector<std::string>{"Placeholder", "Softmax", "Identity", "SoftmaxAndLogBefore", "SoftmaxAndLog",
                                   "Identity"});
    Operator &before = firstgen_operator(*g.list[3]), &main = firstgen_operator(*g.list[4]);
    // The softmax field is null because that operator was not taken out, which lets a caller tell
    // this rewrite from the built-in one.
    CHECK((done.matched == &log && !done.softmax && done.before == &before && done.fused == &main));
    // the producer feeds the Softmax and both fused operators; the Softmax keeps its other reader alone
    CHECK(names(producer.output_links()) == std::vector<std::string>{"s", "l(Contain Softmax)", "l(Contain Softmax)"});
    // As with the built-in rule, the main operator precedes the Before operator among the
    // producer's readers; both have the same name, so addresses are compared.
    CHECK(producer.output_links()[1] == &main);
    CHECK(producer.output_links()[2] == &before);
    // The Softmax stays in use, so its link to the Log has to be dropped. The built-in rule leaves
    // such links in place, as there the Softmax goes too.
    CHECK(names(softmax.output_links()) == std::vector<std::string>{"o"});
    REQUIRE(main.input_links().size() == 2);
    CHECK((main.input_links()[0] == &producer && main.input_links()[1] == &before));
    REQUIRE(before.input_links().size() == 1);
    CHECK(before.input_links()[0] == &producer);
    REQUIRE(consumer.input_links().size() == 1);
    CHECK(consumer.input_links()[0] == &main);
    CHECK(names(main.output_links()) == std::vector<std::string>{"c"});
    CHECK(g.order() == std::vector<std::string>{"p", "s", "o", "l(Contain Softmax)", "l", "l(Contain Softmax)", "c"});
    CHECK(find_log_of_shared_softmax(g.list) == -1);
    (void)other;
}

TEST_CASE("a Log of a Softmax that is a model output becomes the MCU operator, the Softmax keeping its output") {
    Graph g;
    Operator& producer = g.op("p", "Placeholder");
    Operator& softmax = g.op("s", "Softmax", {&producer});
    softmax.io_type_ = ir::IoRole::Out;
    g.op("l1", "Log", {&softmax});
    g.op("l2", "Log", {&softmax});  // two Logs: each is rewritten, the Softmax still an output
    Maker maker(g.owner);
    // Each pass searches afresh, since the list has changed. The loop ends because every pass
    // turns one Log into an operator of another type. After the first pass l2 is the Softmax's
    // only reader, and it still matches because the Softmax is a model output.
    for (int64_t at; (at = find_log_of_shared_softmax(g.list)) >= 0;)
        replace_log_of_shared_softmax(g.list, static_cast<size_t>(at), false, maker);
    CHECK(names(g.list) == std::vector<std::string>{"p", "s", "l1(Contain Softmax)", "l2(Contain Softmax)"});
    CHECK(types(g.list) == std::vector<std::string>{"Placeholder", "Softmax", "SoftmaxAndLogMcu", "SoftmaxAndLogMcu"});
    // With both Logs gone the Softmax has no reader left, yet it stays in the list because its
    // value is still an output of the model.
    CHECK(softmax.output_links().empty());
    CHECK(softmax.io_type_ == ir::IoRole::Out);
    // New readers are added behind those already present, in the order of the rewrites, and the
    // Softmax keeps the first slot.
    CHECK(names(producer.output_links()) == std::vector<std::string>{"s", "l1(Contain Softmax)", "l2(Contain Softmax)"});
    CHECK(names(g.list[2]->input_links()) == std::vector<std::string>{"p"});
    CHECK(maker.made == std::vector<std::string>{"OpsSoftmaxAndLogMcu", "OpsSoftmaxAndLogMcu"});
}

// The counterpart of the refusals for the built-in rule. The two rewrites do not overlap: a Log
// whose Softmax has no other reader and is no model output belongs to the built-in rule and is
// turned away here.
TEST_CASE("a Log the shared-Softmax rewrite does not apply to is refused before anything changes") {
    Graph g;
    Operator& p = g.op("p", "Placeholder");
    Operator& s = g.op("s", "Softmax", {&p});
    g.op("l", "Log", {&s});  // the Softmax feeds it alone: the built-in rule's place
    Operator& e = g.op("e", "Exp", {&p});
    g.op("l2", "Log", {&e});
    CHECK(find_log_of_shared_softmax(g.list) == -1);
    Maker maker(g.owner);
    CHECK_FAILS_WITH(replace_log_of_shared_softmax(g.list, 2, true, maker), ErrorKind::Assertion,
                     "[BUG] l is no Log of a Softmax that another operator reads too or that is a model output");
    // Position 4 is a Log, but its input is an Exp, so the same message covers a missing Softmax
    // and an unshared one.
    CHECK_FAILS_WITH(replace_log_of_shared_softmax(g.list, 4, true, maker), ErrorKind::Assertion,
                     "[BUG] l2 is no Log of a Softmax that another operator reads too or that is a model output");
    CHECK_FAILS_WITH(replace_log_of_shared_softmax(g.list, 5, true, maker), ErrorKind::Index,
                     "[BUG] the rewrite rules have no operator at position 5");
    // a shared Softmax missing from the list
    g.op("o", "Identity", {&s});
    // With o as a second reader the Log now qualifies, and removing the Softmax from the list
    // moves that Log from position 2 to 1.
    g.list.erase(g.list.begin() + 1);
    // The search goes by the links and does not look for the Softmax in the list, so it still
    // reports the place; the replacement is where the gap is noticed.
    REQUIRE(find_log_of_shared_softmax(g.list) == 1);
    CHECK_FAILS_WITH(replace_log_of_shared_softmax(g.list, 1, true, maker), ErrorKind::Assertion,
                     "[BUG] s is not in the operator list the rewrite rules rewrite");
    CHECK(maker.made.empty());
    // The Log is still among the Softmax's readers, so the refusal came before any link was
    // changed.
    CHECK(names(s.output_links()) == std::vector<std::string>{"l", "o"});
    CHECK(names(g.list) == std::vector<std::string>{"p", "l", "e", "l2", "o"});
}
