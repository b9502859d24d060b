// The execution sequencer's analysis: mutex labels, conflicts, anti labels, the next
// operator of each by label, through loop edges and across overlapping loops.
#include <random>
#include <string>
#include <vector>

#include "firstgen/exec_sequencer/sequence_analysis.hpp"
#include "test_support.hpp"

using namespace npu::firstgen;

namespace {

// Adds the values one at a time under their Merge's name, so an entry with an empty value list
// adds nothing. -1 stands for the branch into a Merge's first input and 1 for the one into its
// second, as the labelling tests below show.
MutexLabel label(std::vector<MutexLabel::Entry> entries) {
    MutexLabel out;
    for (auto& e : entries)
        for (int v : e.second) out.add(e.first, v);
    return out;
}

// Nodes in list order, each placed at its own position of the global order.
struct Graph {
    std::vector<SeqNode> nodes;
    // Inputs are positions of nodes added earlier, because the reverse edge is written into them
    // at once. The returned position equals the node's index. A loop's back edge names a node that
    // does not exist yet, so callers append it afterwards, to the inputs of one end and the
    // outputs of the other.
    int add(const std::string& name, const std::string& type, std::vector<int> inputs = {}) {
        SeqNode n;
        n.name = name;
        n.type = type;
        n.index = static_cast<int64_t>(nodes.size());
        n.inputs = inputs;
        nodes.push_back(n);
        const int at = static_cast<int>(nodes.size()) - 1;
        for (int in : inputs) nodes[in].outputs.push_back(at);
        return at;
    }
    // Gives nullptr where the node has no entry for that Merge, which is how the tests tell an
    // unlabelled node from one labelled with both values.
    const std::vector<int>* values(int node, const std::string& merge) { return nodes[node].label.find(merge); }
};

}  // namespace

TEST_CASE("conflicts: opposite single values under one Merge") {
    CHECK(label({{"M", {-1}}}).conflicts(label({{"M", {1}}})));
    // {-1, 1} runs whichever branch is taken, so it shares -1 with the other label and excludes
    // nothing.
    CHECK_FALSE(label({{"M", {-1}}}).conflicts(label({{"M", {-1, 1}}})));
    CHECK_FALSE(label({{"M", {-1}}}).conflicts(label({{"N", {1}}})));
    // Agreeing under M does not help: opposite values under N alone are enough for a conflict.
    CHECK(label({{"M", {-1}}, {"N", {1}}}).conflicts(label({{"M", {-1}}, {"N", {-1}}})));
    CHECK_FALSE(MutexLabel().conflicts(label({{"M", {1}}})));
}

TEST_CASE("anti labels") {
    using E = std::vector<MutexLabel::Entry>;
    // The first label's values less the second's: {-1, 1} without {1} leaves {-1}.
    CHECK(anti_label(label({{"M", {-1, 1}}}), label({{"M", {1}}})).entries() == E{{"M", {-1}}});
    // O holds {1} on both sides and is kept as it is; taking it away too would leave O with no
    // value. Only M, where the two differ, is turned round.
    CHECK(anti_label(label({{"M", {-1, 1}}, {"O", {1}}}), label({{"M", {-1}}, {"O", {1}}})).entries() ==
          E{{"M", {1}}, {"O", {1}}});
    // N stands in the first label only and is dropped from the result.
    CHECK(anti_label(label({{"M", {-1, 1}}, {"N", {1}}}), label({{"M", {1}}})).entries() == E{{"M", {-1}}});
    // Order matters: the first label has to contain the second's values, and {1} does not contain
    // {-1, 1}. The text is matched in full, spelling included.
    CHECK_THROWS_WITH(anti_label(label({{"M", {1}}}), label({{"M", {-1, 1}}})), "[BUG] set lable error");
    // the sequencer asks first, and refuses the Switch by name where they do not meet
    CHECK(labels_meet(label({{"M", {-1, 1}}}), label({{"M", {1}}})));
    CHECK(labels_meet(label({{"M", {-1, 1}}, {"O", {1}}}), label({{"M", {-1}}, {"O", {1}}})));
    CHECK(labels_meet(label({{"M", {-1, 1}}, {"N", {1}}}), label({{"M", {1}}})));
    CHECK_FALSE(labels_meet(label({{"M", {1}}}), label({{"M", {-1, 1}}})));
}

TEST_CASE("one conditional: both branches, the predicate chain and the other ports") {
    Graph g;
    const int p = g.add("p", "Less");
    const int d = g.add("d", "Identity", {p});
    const int x = g.add("x", "Placeholder");
    // A Switch takes its data first and its predicate second. A and B share the predicate d, which
    // makes them one conditional although they are separate operators.
    const int a = g.add("A", "Switch", {x, d});
    const int a0 = g.add("A0", "Switch_1", {a});
    const int a1 = g.add("A1", "Switch_1", {a});
    const int b = g.add("B", "Switch", {x, d});
    const int b0 = g.add("B0", "Switch_1", {b});
    const int b1 = g.add("B1", "Switch_1", {b});
    const int left = g.add("left", "Relu", {a0});
    const int right = g.add("right", "Relu", {b1});
    const int m = g.add("M", "Merge", {left, right});
    init_mutex_labels(g.nodes);
    // Labels run up from the Merge: its first input's chain gets -1 as far as the Switch, its
    // second's gets 1. The predicate chain d, p serves both and collects both values.
    for (int n : {left, a0, a}) CHECK(*g.values(n, "M") == std::vector<int>{-1});
    for (int n : {right, b1, b}) CHECK(*g.values(n, "M") == std::vector<int>{1});
    for (int n : {d, p}) CHECK(*g.values(n, "M") == std::vector<int>{-1, 1});
    // A1 feeds nothing that reaches M, yet it gets a label: the opposite of its Switch's, which is
    // what the predicate's {-1, 1} leaves without A's {-1}. B0 mirrors it.
    CHECK(*g.values(a1, "M") == std::vector<int>{1});
    CHECK(*g.values(b0, "M") == std::vector<int>{-1});
    // x enters the Switches as data, not as predicate, and runs on either branch, so it stays
    // unlabelled.
    CHECK(g.values(x, "M") == nullptr);
    CHECK(g.nodes[m].label.empty());

    // Has to follow init_mutex_labels here, since passing over the other branch rests on the
    // labels written there.
    analyze_sequence(g.nodes);
    CHECK(g.nodes[a].next == a);               // a Switch runs itself next
    CHECK(g.nodes[left].next == m);            // right conflicts and is passed over
    CHECK(g.nodes[right].next == m);
    CHECK(g.nodes[m].next == NO_NODE);
}

TEST_CASE("a branch is labelled through the conditionals and loops inside it") {
    // outer: M joins x * 5 (port 0) and, on port 1, a conditional N on q or a loop
    for (const bool loop_inside : {false, true}) {
        CAPTURE(loop_inside);
        Graph g;
        const int p = g.add("p", "Less");
        const int x = g.add("x", "Placeholder");
        const int s = g.add("S", "Switch", {x, p});
        const int s0 = g.add("S0", "Switch_1", {s});
        const int s1 = g.add("S1", "Switch_1", {s});
        std::vector<int> inside;  // the port-1 branch, up to S
        int value = NO_NODE;
        if (!loop_inside) {
            // the inner predicate takes steps of its own: the walk up from N passes T
            const int doubled = g.add("doubled", "Mul", {s1});
            const int sum = g.add("sum", "Sum", {doubled});
            const int q = g.add("q", "Less", {sum});
            const int t = g.add("T", "Switch", {s1, q});
            const int t0 = g.add("T0", "Switch_1", {t});
            const int t1 = g.add("T1", "Switch_1", {t});
            const int a = g.add("a", "Mul", {t1});
            const int b = g.add("b", "Mul", {t0});
            value = g.add("N", "Merge", {b, a});
            inside = {doubled, sum, q, t, t0, t1, a, b, value, s1};
        } else {
            const int enter = g.add("E", "Enter", {s1});
            const int merge = g.add("LM", "Merge", {enter});
            // The inner add runs before the outer one, so "less" sits just before LC and can be
            // named as cond - 1 below. The same holds for LS1 and body - 1.
            const int cond = g.add("LC", "LoopCond", {g.add("less", "Less", {merge})});
            const int sw = g.add("LS", "Switch", {merge, cond});
            const int out = g.add("LS0", "Switch_1", {sw});
            const int body = g.add("body", "Mul", {g.add("LS1", "Switch_1", {sw})});
            const int next = g.add("NI", "NextIteration", {body});
            // The back edge, written in both directions by hand. It gives LM its second input,
            // from a NextIteration, which marks it as a loop's Merge and not a conditional's.
            g.nodes[merge].inputs.push_back(next);
            g.nodes[next].outputs.push_back(merge);
            value = g.add("X", "Exit", {out});
            inside = {enter, merge, cond, cond - 1, sw, out, body, body - 1, next, value};
        }
        // Added after the whole port-1 branch, so that the walk from S0 has something to pass
        // over.
        const int five = g.add("five", "Mul", {s0});
        const int m = g.add("M", "Merge", {five, value});
        init_mutex_labels(g.nodes);
        for (int n : inside) {
            const std::vector<int>* values = g.values(n, "M");
            // The pointer is tested before it is read, so an unlabelled node fails with its name
            // and not by a null dereference.
            CHECK_MESSAGE((values && *values == std::vector<int>{1}), g.nodes[n].name);
        }
        CHECK(*g.values(five, "M") == std::vector<int>{-1});
        analyze_sequence(g.nodes);
        // the port-0 branch passes over the whole port-1 branch to the Merge
        CHECK(g.nodes[five].next == m);
        // With the inner conditional, S0 is at 3 and five at 14; the ten nodes between them, S1 to
        // N, all carry 1 against S0's -1 and are skipped.
        CHECK(g.nodes[s0].next == five);
    }
}

TEST_CASE("the Merges of one conditional label its branches as one") {
    // two outputs of one conditional, each branch's operators for one output apart from
    // those for the other: the first output's on one branch exclude the second's on the other
    Graph g;
    const int p = g.add("p", "Less");
    const int x = g.add("x", "Placeholder");
    const int s = g.add("S", "Switch", {x, p});
    const int s0 = g.add("S0", "Switch_1", {s});
    const int s1 = g.add("S1", "Switch_1", {s});
    const int left_a = g.add("left_a", "Relu", {s0});
    const int left_b = g.add("left_b", "Exp", {s0});
    const int right_a = g.add("right_a", "Abs", {s1});
    const int right_b = g.add("right_b", "Neg", {s1});
    const int m = g.add("M", "Merge", {left_a, right_a});
    const int n = g.add("N", "Merge", {left_b, right_b});
    init_mutex_labels(g.nodes);
    for (int k : {left_a, left_b, s0}) CHECK(*g.values(k, "M") == std::vector<int>{-1});
    for (int k : {right_a, right_b, s1}) CHECK(*g.values(k, "M") == std::vector<int>{1});
    // N adds no entry of its own: the labels stand under M, the first Merge of the conditional,
    // even for left_b and right_b, which feed only N.
    for (int k : {left_a, left_b, right_a, right_b}) CHECK(g.values(k, "N") == nullptr);
    // Conflicts are found only under a common Merge name. Had left_b been labelled under N and
    // right_a under M, the two would not exclude each other, and left_b would lead into the branch
    // not taken.
    CHECK(g.nodes[left_b].label.conflicts(g.nodes[right_a].label));
    analyze_sequence(g.nodes);
    // S1 comes straight after S0 in the list but carries the opposite value, so it is passed over.
    CHECK(g.nodes[s0].next == left_a);
    CHECK(g.nodes[left_b].next == m);  // both of the other branch passed over
    CHECK(g.nodes[right_b].next == m);
    CHECK(g.nodes[m].next == n);
}

TEST_CASE("a Merge of three inputs fails, one of a while loop labels nothing") {
    Graph g;
    const int a = g.add("a", "Const");
    const int b = g.add("b", "Const");
    const int c = g.add("c", "Const");
    g.add("M", "Merge", {a, b, c});
    CHECK_THROWS_WITH(init_mutex_labels(g.nodes), "[ERROR] Merge input op num must be 2");
    // The first two inputs are labelled before the third is refused, so a failed call leaves the
    // nodes partly labelled.
    CHECK(*g.values(b, "M") == std::vector<int>{1});

    Graph loop;
    const int enter = loop.add("enter", "Enter");
    const int merge = loop.add("merge", "Merge", {enter});
    const int body = loop.add("body", "Relu", {merge});
    const int next = loop.add("next", "NextIteration", {body});
    loop.nodes[merge].inputs.push_back(next);
    loop.nodes[next].outputs.push_back(merge);
    init_mutex_labels(loop.nodes);
    // The second input comes from a NextIteration, so the two inputs are first entry and repeat,
    // not exclusive branches; a label here would make the body conflict with other operators.
    for (const SeqNode& n : loop.nodes) CHECK(n.label.empty());
}

TEST_CASE("a label walk over a wide diamond visits each operator once") {
    // a ladder of 60 levels, each operator reading both of the level above: 2^60 paths
    Graph g;
    int l = g.add("l0", "Const"), r = g.add("r0", "Const");
    for (int i = 1; i < 60; ++i) {
        const int nl = g.add("l" + std::to_string(i), "Add", {l, r});
        const int nr = g.add("r" + std::to_string(i), "Add", {l, r});
        l = nl;
        r = nr;
    }
    const int s = g.add("s", "Const");
    g.add("M", "Merge", {l, s});
    init_mutex_labels(g.nodes);
    // Position 0 is l0, at the far end of the ladder from M's first input. A walk that followed
    // each path separately would not finish in any usable time.
    CHECK(*g.values(0, "M") == std::vector<int>{-1});
}

TEST_CASE("loop edges and overlapping loops") {
    Graph g;
    const int ha = g.add("HA", "Merge");
    const int hb = g.add("HB", "Merge");
    const int pa = g.add("PA", "NextIteration");
    const int pb = g.add("PB", "NextIteration");
    const int tail = g.add("tail", "Relu");
    // Only the outputs are set, as the jump targets. Loop A spans positions 0 to 2 and loop B 1 to
    // 3, so they overlap and neither lies inside the other.
    g.nodes[pa].outputs = {ha};
    g.nodes[pb].outputs = {hb};
    analyze_sequence(g.nodes);
    // PB's own target is HB at 1, but it jumps to HA at 0. With PA falling through to PB, the two
    // loops run as one, 0 to 3 and back, and both bodies are repeated.
    CHECK(g.nodes[pb].next == ha);     // the later jump takes the earlier one's target
    CHECK(g.nodes[pa].next == pb);     // the earlier falls through
    CHECK(g.nodes[tail].next == NO_NODE);

    Graph exit;
    const int sw = exit.add("sw", "Switch");
    const int q = exit.add("q", "Switch_1", {sw});
    exit.add("other", "Relu");
    const int x = exit.add("x", "Exit", {q});
    analyze_sequence(exit.nodes);
    // q feeds an Exit, so it leads straight there, past "other", which stands between them in the
    // list.
    CHECK(exit.nodes[q].next == x);

    Graph last;
    last.add("n", "NextIteration");
    // A NextIteration without outputs has no operator to jump back to, and the analysis refuses it
    // instead of ending the sequence there.
    CHECK_THROWS(analyze_sequence(last.nodes));
}

TEST_CASE("a list without operators that steer the sequence runs in list order, whatever its links") {
    // random graphs of the types the analysis reads (Identity, in a predicate chain) and
    // others, each with up to three inputs among the operators before it
    std::mt19937 random(7);
    // None of these may steer the sequence, or the list order expected below would not hold; the
    // REQUIRE in the loop guards that if the set of steering types changes.
    const std::vector<std::string> types{"Identity", "Relu", "Add", "Enter", "Const", "Switch_2", "LoopCond"};
    for (int round = 0; round < 50; ++round) {
        Graph g;
        const int n = std::uniform_int_distribution<int>(1, 40)(random);
        for (int i = 0; i < n; ++i) {
            std::vector<int> inputs;
            // The first node has no operator before it to read, and the draw below would get the
            // invalid range 0 to -1.
            const int k = i == 0 ? 0 : std::uniform_int_distribution<int>(0, 3)(random);
            // Draws may repeat, so an operator can read the same input twice and then appears
            // twice among that input's outputs.
            for (int j = 0; j < k; ++j) inputs.push_back(std::uniform_int_distribution<int>(0, i - 1)(random));
            const std::string& type = types[std::uniform_int_distribution<size_t>(0, types.size() - 1)(random)];
            REQUIRE_FALSE(steers_sequence(type));
            g.add("op" + std::to_string(i), type, inputs);
        }
        init_mutex_labels(g.nodes);
        analyze_sequence(g.nodes);
        for (int i = 0; i < n; ++i) {
            CHECK(g.nodes[static_cast<size_t>(i)].label.empty());
            CHECK(g.nodes[static_cast<size_t>(i)].next == (i + 1 < n ? i + 1 : NO_NODE));
        }
    }
    // The other side of the rule: Switch_1 steers, while Switch_2 in the list above does not.
    for (const char* type : {"Merge", "Switch", "Switch_1", "NextIteration", "Merge_1", "Exit"}) CHECK(steers_sequence(type));
}
