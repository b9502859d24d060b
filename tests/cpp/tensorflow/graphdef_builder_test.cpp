// The TensorFlow graph builder's plain steps on hand-built link graphs: input names linked
// per output port, a split's port nodes spliced between it and its consumers, what the
// outputs need marked and the rest pruned, and the operators ordered after their inputs.
#include <memory>
#include <string>
#include <vector>

#include "../graph_fixture.hpp"
#include "tensorflow/graphdef_builder/node_links.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::graphdef_builder;
using Nodes = std::vector<LinkNode*>;

namespace {

// The nodes of one test and their operators, each node named for its operator.
struct Links {
    graph_test::Graph ops;
    std::vector<std::unique_ptr<LinkNode>> nodes;

    LinkNode& node(const std::string& name, std::vector<std::string> inputs = {}, bool expands = false) {
        ir::Operator& op = ops.tensor(name, {1, 4}, 0);
        nodes.push_back(std::make_unique<LinkNode>(&op, name, std::move(inputs)));
        nodes.back()->expands = expands;
        return *nodes.back();
    }
    Nodes all() const {
        Nodes out;
        for (const auto& n : nodes) out.push_back(n.get());
        return out;
    }
    // A port node made as the builder makes one: named for its port, reading the split.
    PortMaker port_maker(const std::string& split) {
        return [this, split](const std::string& port_name) -> LinkNode& { return node(port_name, {split}); };
    }
};

std::vector<std::string> names(const Nodes& nodes) {
    std::vector<std::string> out;
    for (const LinkNode* n : nodes) out.push_back(n->name);
    return out;
}

std::vector<std::string> names(const std::vector<ir::Operator*>& ops) {
    std::vector<std::string> out;
    for (const ir::Operator* op : ops) out.push_back(op->name_);
    return out;
}

}  // namespace

TEST_CASE("input names become links per output port") {
    Links g;
    LinkNode &x = g.node("x"), &s = g.node("s", {"x"}, true), &y = g.node("y", {"s:2"}), &z = g.node("z", {"^x", "s"});
    connect_by_name(g.all());
    CHECK(s.inputs == Nodes{&x});
    CHECK(z.inputs == Nodes{&x, &s});
    CHECK(x.outputs == Nodes{&s, &z});
    CHECK(x.ports == std::vector<Nodes>{{&s, &z}});  // "^x" reads port 0
    REQUIRE(s.ports.size() == 3);
    CHECK(s.ports[0] == Nodes{&z});
    CHECK(s.ports[1].empty());
    CHECK(s.ports[2] == Nodes{&y});
    CHECK(s.outputs == Nodes{&y, &z});
}

TEST_CASE("an input links to the node and port TensorFlow's import reads it on") {
    struct Case {
        const char* input;
        const char* producer;
        size_t port;
    };
    const Case cases[] = {{"x", "x", 0},     {"x:0", "x", 0},   {"^x", "x", 0},        {"x:2", "x", 2},
                          {"a/b:12", "a/b", 12}, {"x:02", "x", 2}, {"x:4294967297", "x", 1}};
    for (const Case& c : cases) {
        CAPTURE(c.input);
        Links g;
        g.node("x");
        g.node("a/b");
        LinkNode& y = g.node("y", {c.input});
        connect_by_name(g.all());
        REQUIRE(y.inputs.size() == 1);
        CHECK(y.inputs[0]->name == c.producer);
        REQUIRE(y.inputs[0]->ports.size() == c.port + 1);
        CHECK(y.inputs[0]->ports[c.port] == Nodes{&y});
    }
}

TEST_CASE("graphs the builder refuses, each naming the cause") {
    {
        Links g;
        g.node("b", {"nope"});
        CHECK_FAILS_WITH(connect_by_name(g.all()), ErrorKind::Index, "[ERROR] input nope of b names no node of the graph");
    }
    // a form TensorFlow refuses names no node (what Python's int() read as a port too)
    for (const char* input : {"a:x", "a: 3 ", "a:1_0", "a:+1", "^a:0", "a:"}) {
        CAPTURE(input);
        Links g;
        g.node("a");
        g.node("b", {input});
        CHECK_FAILS_WITH(connect_by_name(g.all()), ErrorKind::Index,
                         "[ERROR] input " + std::string(input) + " of b names no node of the graph");
    }
    CHECK_FAILS_WITH(check_unique_names({"a", "b", "a"}), ErrorKind::Assertion,
                     "[ERROR] the graph has more than one node named a");
    Links g;
    LinkNode& a = g.node("a");
    CHECK_FAILS_WITH(a.add_output(&a, -1), ErrorKind::Value, "[BUG] port_index must not be negative, got -1");
}

TEST_CASE("a split's port nodes stand between it and the readers of each port") {
    Links g;
    LinkNode &x = g.node("x"), &s = g.node("s", {"x"}, true), &y = g.node("y", {"s:2"}), &z = g.node("z", {"^x", "s"});
    connect_by_name(g.all());
    const Nodes expanded = expand_ports(g.all(), g.port_maker("s"));
    CHECK(names(expanded) == std::vector<std::string>{"x", "s", "s", "s:1", "s:2", "y", "z"});
    LinkNode &p0 = *expanded[2], &p1 = *expanded[3], &p2 = *expanded[4];
    for (LinkNode* p : {&p0, &p1, &p2}) CHECK(p->inputs == Nodes{&s});
    CHECK(s.ports == std::vector<Nodes>{{&p0}, {&p1}, {&p2}});
    CHECK(s.outputs == Nodes{&p0, &p1, &p2});
    // each reader reads its port's node now, under the name it wrote
    CHECK(y.inputs == Nodes{&p2});
    CHECK(z.inputs == Nodes{&x, &p0});
    CHECK(p2.outputs == Nodes{&y});
    CHECK(p1.outputs.empty());
    CHECK(p0.outputs == Nodes{&z});

    // marked from the outputs toward the inputs; what no output needs leaves its producers
    mark_used(expanded, {"y"});
    const Nodes kept = prune_unused(expanded);
    CHECK(names(kept) == std::vector<std::string>{"x", "s", "s:2", "y"});
    CHECK(s.outputs == Nodes{&p2});
    CHECK(x.outputs == Nodes{&s});
    CHECK(s.ports.size() == 3);  // a pruned port node stays among its producer's ports
    for (LinkNode* n : kept) n->link_operator();
    CHECK(y.op->input_operators() == std::vector<ir::Operator*>{p2.op});
    CHECK(s.op->output_operators() == std::vector<ir::Operator*>{p2.op});
    CHECK(names(operators_in_order({y.op, x.op, s.op, p2.op})) == std::vector<std::string>{"x", "s", "s:2", "y"});
}

TEST_CASE("the order: each operator after its inputs, first reached first, a cycle refused") {
    Links g;
    LinkNode &c = g.node("c", {"b", "a"}), &b = g.node("b", {"a"}), &a = g.node("a"), &d = g.node("d");
    connect_by_name(g.all());
    for (LinkNode* n : g.all()) n->link_operator();
    CHECK(names(operators_in_order({c.op, b.op, a.op, d.op})) == std::vector<std::string>{"a", "b", "c", "d"});
    CHECK(names(operators_in_order({d.op, b.op, c.op})) == std::vector<std::string>{"d", "a", "b", "c"});

    Links loop;
    LinkNode &p = loop.node("p", {"q"}), &q = loop.node("q", {"p"});
    connect_by_name(loop.all());
    p.link_operator();
    q.link_operator();
    CHECK_FAILS_WITH(operators_in_order({p.op}), ErrorKind::Assertion, "[ERROR] the operator graph has a cycle through p");

    // a long chain needs no deep recursion
    Links chain;
    chain.node("n0");
    for (int i = 1; i < 20000; ++i) chain.node("n" + std::to_string(i), {"n" + std::to_string(i - 1)});
    connect_by_name(chain.all());
    for (LinkNode* n : chain.all()) n->link_operator();
    const std::vector<ir::Operator*> ordered = operators_in_order({chain.nodes.back()->op});
    REQUIRE(ordered.size() == 20000);
    CHECK(ordered.front()->name_ == "n0");
    CHECK(ordered.back()->name_ == "n19999");
}
