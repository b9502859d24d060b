// Whether a placed operator list runs its conditionals' branches as placed, on lists of
// conditionals as the graph builder places them (each Switch's ports as operators of their
// own, "S:0" and "S:1"): the layouts the execution sequence runs right, and those where a
// branch ran whichever was taken (an operator or a constant of no branch standing in front
// of a branch's operators, one a Switch's jump passes over).
#include <string>
#include <unordered_map>
#include <vector>

#include "firstgen/graph_builder/branch_runs.hpp"
#include "test_support.hpp"

using namespace npu::firstgen;

namespace {

// An operator as the tests write it down. Its inputs are names, which runs_as_placed turns into
// positions once an order is chosen, so one graph serves many orders.
struct Op {
    std::string name, type;
    std::vector<std::string> inputs;
};
using Ops = std::vector<Op>;

// The operators of `graph` in the order `names` gives.
bool runs_as_placed(const Ops& graph, const std::vector<std::string>& names) {
    // The pointers lead into `graph`, which stays unchanged for the whole call.
    std::unordered_map<std::string, const Op*> by_name;
    for (const Op& op : graph) by_name[op.name] = &op;
    // Where each name stands in the order. A name given twice keeps one entry, so the size check
    // below fails on an order that repeats one operator and leaves out another. A name the graph
    // does not have makes by_name.at throw further down.
    std::unordered_map<std::string, size_t> at;
    for (size_t k = 0; k < names.size(); ++k) at[names[k]] = k;
    REQUIRE(at.size() == graph.size());
    std::vector<std::string> types;
    std::vector<std::vector<size_t>> inputs;
    for (const std::string& name : names) {
        const Op& op = *by_name.at(name);
        types.push_back(op.type);
        // Added for operators without inputs too, so that types[k] and inputs[k] describe the same
        // operator. A Const or Placeholder gets an empty list.
        inputs.emplace_back();
        // Inputs become positions in this order, not in the graph as written. In the first order
        // of ONE, t/mul reads S:1 and t/y, at 7 and 8; with each branch behind its own port, the
        // same two stand at 6 and 7.
        for (const std::string& in : op.inputs) inputs.back().push_back(at.at(in));
    }
    // Only types and input positions are handed over. The names stay behind, so prefixes such as
    // t/ and e/ help the reader but cannot tell the checked code which branch an operator is in;
    // it has to find that from the Switch, Switch_1 and Merge operators and their links.
    return branches_run_as_placed(types, inputs);
}

// x -> a predicate on its sum -> a conditional: x * 2 on the true branch, x * 3 on the false
// one; out reads the Merge, a constant and r, an operator of the top level.
const Ops ONE = {
    {"x", "Placeholder", {}}, {"k", "Const", {}}, {"sum", "Sum", {"x", "k"}}, {"lim", "Const", {}},
    {"p", "Less", {"sum", "lim"}}, {"S", "Switch", {"x", "p"}}, {"S:0", "Switch_1", {"S"}},
    {"S:1", "Switch_1", {"S"}}, {"t/y", "Const", {}}, {"t/mul", "Mul", {"S:1", "t/y"}}, {"e/y", "Const", {}},
    {"e/mul", "Mul", {"S:0", "e/y"}}, {"m", "Merge", {"t/mul", "e/mul"}}, {"r", "Relu", {"x"}},
    {"out/y", "Const", {}}, {"out", "AddN", {"m", "out/y", "r"}}};

// The false branch a conditional of its own on the value it is given.
const Ops NESTED = {
    {"x", "Placeholder", {}}, {"k", "Const", {}}, {"sum", "Sum", {"x", "k"}}, {"lim", "Const", {}},
    {"p", "Less", {"sum", "lim"}}, {"S", "Switch", {"x", "p"}}, {"S:0", "Switch_1", {"S"}},
    {"S:1", "Switch_1", {"S"}}, {"t/y", "Const", {}}, {"t/mul", "Mul", {"S:1", "t/y"}}, {"t/a", "Const", {}},
    {"t/add", "AddV2", {"t/mul", "t/a"}}, {"e/k", "Const", {}}, {"e/sum", "Sum", {"S:0", "e/k"}},
    {"e/lim", "Const", {}}, {"e/p", "Less", {"e/sum", "e/lim"}}, {"IS", "Switch", {"S:0", "e/p"}},
    {"IS:0", "Switch_1", {"IS"}}, {"IS:1", "Switch_1", {"IS"}}, {"it/y", "Const", {}},
    {"it/mul", "Mul", {"IS:1", "it/y"}}, {"it/a", "Const", {}}, {"it/add", "AddV2", {"it/mul", "it/a"}},
    {"ie/y", "Const", {}}, {"ie/mul", "Mul", {"IS:0", "ie/y"}}, {"ie/a", "Const", {}},
    {"ie/add", "AddV2", {"ie/mul", "ie/a"}}, {"im", "Merge", {"it/add", "ie/add"}}, {"m", "Merge", {"t/add", "im"}},
    {"r", "Relu", {"x"}}, {"out/y", "Const", {}}, {"out", "AddN", {"m", "out/y", "r"}}};

// x enters the true branch only and y the false one: each Switch has a port nobody reads.
const Ops TWO_INPUTS = {
    {"x", "Placeholder", {}}, {"y", "Placeholder", {}}, {"k", "Const", {}}, {"sum", "Sum", {"x", "k"}},
    {"lim", "Const", {}}, {"p", "Less", {"sum", "lim"}}, {"Sx", "Switch", {"x", "p"}},
    {"Sx:0", "Switch_1", {"Sx"}}, {"Sx:1", "Switch_1", {"Sx"}}, {"Sy", "Switch", {"y", "p"}},
    {"Sy:0", "Switch_1", {"Sy"}}, {"Sy:1", "Switch_1", {"Sy"}}, {"t/y", "Const", {}},
    {"t/mul", "Mul", {"Sx:1", "t/y"}}, {"e/y", "Const", {}}, {"e/mul", "Mul", {"Sy:0", "e/y"}},
    {"m", "Merge", {"t/mul", "e/mul"}}, {"out", "Relu", {"m"}}};

// One order of one graph with the answer expected for it. Several rows share a graph, so two rows
// differ in nothing but the placing, and a changed answer comes from the order alone.
struct Row {
    const char* what;
    const Ops* graph;
    // Has to name each operator of the graph exactly once, or runs_as_placed stops the test case.
    std::vector<std::string> order;
    // False as soon as one operator of no branch goes on to an operator of a branch. In ONE, out/y
    // placed in front of t/y belongs to neither branch, so it leads into the true branch even when
    // the false one is taken.
    bool runs;
};

}  // namespace

// The rows come mostly in pairs that differ by one moved operator. With r behind the Merge, ONE
// runs right; with r between t/mul and e/y it does not, because r runs on either path and the
// operator behind it is the false branch's e/y. Interleaving t/ and e/ operators does no harm,
// since each is passed over when the other branch is taken.
TEST_CASE("a placed list runs its branches as placed where every operator goes on to one that runs with it") {
    // In the nest the same rule holds a level down. The outer true branch may stand between IS and
    // its ports, because it never runs together with the inner conditional and is passed over; r
    // in the same place belongs to no branch and goes on to IS:0, so that row is false. In the
    // last row the unread port Sx:0 stands behind out, an operator of no branch, which makes an
    // order false though nothing reads the port.
    const Row rows[] = {
        {"the Switch, its ports, each branch one block", &ONE,
         {"x", "k", "sum", "lim", "p", "S", "S:0", "S:1", "t/y", "t/mul", "e/y", "e/mul", "m", "r", "out/y", "out"},
         true},
        {"each branch behind its own port", &ONE,
         {"x", "k", "sum", "lim", "p", "S", "S:1", "t/y", "t/mul", "S:0", "e/y", "e/mul", "m", "r", "out/y", "out"},
         true},
        {"the branches interleaved: each passes over the other's operators", &ONE,
         {"x", "k", "sum", "lim", "p", "S", "S:0", "S:1", "t/y", "e/y", "t/mul", "e/mul", "m", "r", "out/y", "out"},
         true},
        {"a constant of no branch between the branches", &ONE,
         {"x", "k", "sum", "lim", "p", "S", "S:0", "S:1", "out/y", "t/y", "t/mul", "e/y", "e/mul", "m", "r", "out"},
         false},
        {"an operator of no branch between the branches", &ONE,
         {"x", "k", "sum", "lim", "p", "S", "S:0", "S:1", "t/y", "t/mul", "r", "e/y", "e/mul", "m", "out/y", "out"},
         false},
        {"an operator of no branch between the Switch and a port", &ONE,
         {"x", "k", "sum", "lim", "p", "S", "r", "S:0", "S:1", "t/y", "t/mul", "e/y", "e/mul", "m", "out/y", "out"},
         false},
        {"a nest, each conditional one block", &NESTED,
         {"x", "k", "sum", "lim", "p", "S", "S:0", "S:1", "t/y", "t/mul", "t/a", "t/add", "e/k", "e/sum", "e/lim", "e/p",
          "IS", "IS:0", "IS:1", "it/y", "it/mul", "it/a", "it/add", "ie/y", "ie/mul", "ie/a", "ie/add", "im", "m", "r",
          "out/y", "out"},
         true},
        {"a nest, the inner true branch's add behind the inner false branch", &NESTED,
         {"x", "k", "sum", "lim", "p", "S", "S:1", "t/y", "t/mul", "t/a", "t/add", "S:0", "e/k", "e/sum", "e/lim", "e/p",
          "IS", "IS:1", "it/y", "it/mul", "IS:0", "ie/y", "ie/mul", "ie/a", "ie/add", "it/a", "it/add", "im", "m", "r",
          "out/y", "out"},
         true},
        {"a nest, a constant of no branch in front of the inner true branch's add", &NESTED,
         {"x", "k", "sum", "lim", "p", "S", "S:1", "t/y", "t/mul", "t/a", "t/add", "S:0", "e/k", "e/sum", "e/lim", "e/p",
          "IS", "IS:1", "it/y", "it/mul", "IS:0", "ie/y", "ie/mul", "ie/a", "ie/add", "out/y", "it/a", "it/add", "im",
          "m", "r", "out"},
         false},
        {"a nest, the outer true branch behind the inner conditional", &NESTED,
         {"x", "k", "sum", "lim", "p", "S", "S:0", "S:1", "e/k", "e/sum", "e/lim", "e/p", "IS", "IS:0", "IS:1", "it/y",
          "it/mul", "it/a", "it/add", "ie/y", "ie/mul", "ie/a", "ie/add", "t/y", "t/mul", "t/a", "t/add", "im", "m", "r",
          "out/y", "out"},
         true},
        {"a nest, the outer true branch between the inner Switch and its ports", &NESTED,
         {"x", "k", "sum", "lim", "p", "S", "S:0", "S:1", "e/k", "e/sum", "e/lim", "e/p", "IS", "t/y", "t/mul", "t/a",
          "t/add", "IS:0", "IS:1", "it/y", "it/mul", "it/a", "it/add", "ie/y", "ie/mul", "ie/a", "ie/add", "im", "m", "r",
          "out/y", "out"},
         true},
        {"a nest, an operator of no branch between the inner Switch and its ports", &NESTED,
         {"x", "k", "sum", "lim", "p", "S", "S:0", "S:1", "t/y", "t/mul", "t/a", "t/add", "e/k", "e/sum", "e/lim", "e/p",
          "IS", "r", "IS:0", "IS:1", "it/y", "it/mul", "it/a", "it/add", "ie/y", "ie/mul", "ie/a", "ie/add", "im", "m",
          "out/y", "out"},
         false},
        {"two Switches, each with a port nobody reads, as written", &TWO_INPUTS,
         {"x", "y", "k", "sum", "lim", "p", "Sx", "Sx:0", "Sx:1", "Sy", "Sy:0", "Sy:1", "t/y", "t/mul", "e/y", "e/mul",
          "m", "out"},
         true},
        {"two Switches, the second behind the first's branch", &TWO_INPUTS,
         {"x", "y", "k", "sum", "lim", "p", "Sx", "Sx:0", "Sx:1", "t/y", "t/mul", "Sy", "Sy:0", "Sy:1", "e/y", "e/mul",
          "m", "out"},
         true},
        {"a port nobody reads behind the model's output", &TWO_INPUTS,
         {"x", "y", "k", "sum", "lim", "p", "Sx", "Sx:1", "t/y", "t/mul", "Sy", "Sy:0", "Sy:1", "e/y", "e/mul", "m",
          "out", "Sx:0"},
         false},
    };
    for (const Row& row : rows) {
        // Gives the row's description with a failed check, which would otherwise show only two
        // booleans. CHECK lets the remaining rows run after a failure.
        CAPTURE(row.what);
        CHECK(runs_as_placed(*row.graph, row.order) == row.runs);
    }
}
