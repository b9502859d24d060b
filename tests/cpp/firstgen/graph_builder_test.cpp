// Input names of a node (producer, port, and which port operator an input selects), and the
// builder's links between nodes.
#include <deque>

#include "firstgen/graph_builder/input_names.hpp"
#include "firstgen/graph_builder/op_links.hpp"
#include "ir/compile_graph.hpp"
#include "test_support.hpp"

using namespace npu::firstgen;

TEST_CASE("the port an input reads, as TensorFlow reads an input reference") {
    const std::pair<const char*, int64_t> read[] = {{"a", 0}, {"a:12", 12}, {"^a", 0}, {"a:012", 12}, {"a:4294967297", 1}};
    for (const auto& [input, port] : read) {
        CAPTURE(input);
        CHECK(port_read(input) == port);
    }
    CHECK_THROWS_WITH(port_read("a:x"), "[ERROR] input \"a:x\" names no output port");
    for (const char* refused : {"a:", "^a:1", "a:-1", "a: 1", "a:2147483648", ""}) {
        CAPTURE(refused);
        CHECK_THROWS_WITH(port_read(refused), doctest::Contains("names no output port"));
    }
}

TEST_CASE("an input selects a port operator by its name, port 0 also as name:0") {
    // a consumer's inputs: the one looked at last, behind another
    auto selects = [](const char* input, const char* port_name, int64_t port) {
        return selects_port(npu::NodeInputs{"x", input}, 1, port_name, "s", port);
    };
    CHECK(selects("s", "s", 0));
    CHECK(selects("s:0", "s", 0));
    CHECK(selects("s:1", "s:1", 1));
    CHECK_FALSE(selects("^s", "s", 0));
    CHECK_FALSE(selects("s:0", "s:1", 1));
    // the written input spelled as TensorFlow names its tensor
    CHECK(selects("s:01", "s:1", 1));
    CHECK(selects("s:00", "s", 0));
    CHECK_FALSE(selects("^s:1", "s:1", 1));
    CHECK_FALSE(selects("s: 1", "s:1", 1));
}

// ---- the links between the nodes ----

namespace {

// Nodes of named operators of given types, each reading the inputs written.
struct Links {
    npu::ir::CompileGraph g;
    std::deque<OpLink> nodes;
    std::vector<OpLink*> graph;

    OpLink& add(const std::string& name, const char* type, std::vector<std::string> inputs = {}) {
        Operator& op = g.make<Operator>(name);
        op.type_ = type;
        OpLink& node = nodes.emplace_back(&op, std::move(inputs));
        node.need_expand = std::string(type) == "Split" || std::string(type) == "Switch" ||
                           std::string(type) == "TensorArrayV3";
        graph.push_back(&node);
        return node;
    }
    // A port node of `producer`'s type with "_1" appended, as the expansion makes one.
    PortMaker port_maker() {
        return [this](OpLink& producer, const std::string& name, int64_t) -> OpLink& {
            Operator& op = g.make<Operator>(name);
            op.type_ = producer.op->type_ + "_1";
            return nodes.emplace_back(&op, std::vector<std::string>{producer.name});
        };
    }
    // Connects, expands, marks what `outputs` need, prunes and orders: the operators' names.
    std::vector<std::string> built(const std::unordered_set<std::string>& outputs) {
        connect_by_name(graph);
        graph = expand_ports(graph, port_maker());
        mark_used(graph, outputs);
        std::vector<Operator*> roots;
        for (OpLink* node : prune_unused(graph)) {
            link_operator(*node);
            roots.push_back(node->op);
        }
        return names(operators_in_order(roots));
    }
    static std::vector<std::string> names(const std::vector<Operator*>& ops) {
        std::vector<std::string> out;
        for (const Operator* op : ops) out.push_back(op->name_);
        return out;
    }
    static std::vector<std::string> names(const std::vector<OpLink*>& nodes) {
        std::vector<std::string> out;
        for (const OpLink* node : nodes) out.push_back(node->name);
        return out;
    }
};

}  // namespace

TEST_CASE("links: a split read on port 2 gets its port nodes; the unread ones are pruned") {
    Links l;
    l.add("x", "Placeholder");
    OpLink& s = l.add("s", "Split", {"x"});
    OpLink& y = l.add("y", "Relu", {"s:2"});
    CHECK(l.built({"y"}) == std::vector<std::string>{"x", "s", "s:2", "y"});
    REQUIRE(s.ports.size() == 3);
    CHECK(Links::names(s.outputs) == std::vector<std::string>{"s:2"});  // the pruned ports left the readers
    CHECK(Links::names(s.ports[0]) == std::vector<std::string>{"s"});  // ... not the ports
    CHECK(Links::names(y.inputs) == std::vector<std::string>{"s:2"});
    CHECK(Links::names(y.op->inputs()) == std::vector<std::string>{"s:2"});
}

TEST_CASE("the ports an expanding node gets a node for, and their names") {
    struct Case {
        const char* type;
        size_t read;
        std::pair<int64_t, int64_t> want;
    };
    const Case cases[] = {
        {"Split", 3, {0, 3}},         {"Split", 1, {0, 1}},         {"Unpack", 0, {0, 0}},
        {"Switch", 1, {0, 2}},        {"Switch", 2, {0, 2}},        {"Switch", 0, {0, 0}},
        {"TensorArrayV3", 2, {1, 2}}, {"TensorArrayV3", 1, {1, 1}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.type);
        CAPTURE(c.read);
        CHECK(expanded_port_range(c.type, c.read) == c.want);
    }
    CHECK(port_node_name("s", 0) == "s");
    CHECK(port_node_name("s", 1) == "s:1");
    CHECK(port_node_name("a/b", 12) == "a/b:12");
}

TEST_CASE("links: which port node an input selects") {
    struct Case {
        const char* type;
        std::vector<std::string> inputs;
        std::vector<std::string> order, read;
    } cases[] = {
        // port 0 of a split read as "s" and as "s:0": both the port node "s"
        {"Split", {"s", "s:0", "s:1"}, {"x", "s", "s", "s:1", "y"}, {"s", "s", "s:1"}},
        // a switch read on port 0 alone gets both port nodes (the loop reads port 1)
        {"Switch", {"s"}, {"x", "s", "s", "s:1", "y"}, {"s"}},
        // a tensor array's port 0 is the array's handle: read from the array itself
        {"TensorArrayV3", {"s", "s:1"}, {"x", "s", "s:1", "y"}, {"s", "s:1"}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.type);
        Links l;
        l.add("x", "Placeholder");
        OpLink& s = l.add("s", c.type, {"x"});
        OpLink& y = l.add("y", "Add", c.inputs);
        CHECK(l.built({"y"}) == c.order);
        CHECK(Links::names(y.inputs) == c.read);
        if (std::string(c.type) == "TensorArrayV3") CHECK(y.inputs[0] == &s);
        else CHECK(y.inputs[0] != &s);
    }
}

TEST_CASE("links: control inputs, duplicate names, producers first, unknown inputs and cycles") {
    Links l;
    l.add("c", "Relu", {"b"});
    l.add("b", "Relu", {"a", "^a"});
    OpLink& first_a = l.add("a", "Placeholder");
    OpLink& a = l.add("a", "Const");
    l.add("dead", "Relu", {"a"});
    CHECK(l.built({"c"}) == std::vector<std::string>{"a", "b", "c"});
    CHECK(Links::names(a.outputs) == std::vector<std::string>{"b", "b"});  // the dead reader dropped
    CHECK_FALSE(first_a.use);  // the later node of a name is the one linked

    Links unknown;
    unknown.add("b", "Relu", {"nope"});
    CHECK_THROWS_WITH(connect_by_name(unknown.graph), "[ERROR] input \"nope\" of b names no node of the graph");
    // a form TensorFlow refuses names no node, though its text starts with a node's name
    for (const char* input : {"a:x", "^a:0", "a: 1", "a:", ""}) {
        CAPTURE(input);
        Links odd;
        odd.add("a", "Placeholder");
        odd.add("b", "Relu", {input});
        CHECK_THROWS_WITH(connect_by_name(odd.graph),
                          ("[ERROR] input \"" + std::string(input) + "\" of b names no node of the graph").c_str());
    }
    Links padded;  // "s:01" reads port 1, as TensorFlow reads it
    OpLink& s = padded.add("s", "Split");
    padded.add("y", "Relu", {"s:01"});
    connect_by_name(padded.graph);
    REQUIRE(s.ports.size() == 2);
    CHECK(Links::names(s.ports[1]) == std::vector<std::string>{"y"});

    Links cycle;
    cycle.add("a", "Relu", {"b"});
    cycle.add("b", "Relu", {"a"});
    CHECK_THROWS_WITH(cycle.built({"a"}), doctest::Contains("[ERROR] the graph has a cycle through"));

    Links loop;  // a while loop: its way back passes a NextIteration
    loop.add("x", "Placeholder");
    loop.add("enter", "Enter", {"x"});
    loop.add("merge", "Merge", {"enter", "next"});
    loop.add("body", "Relu", {"merge"});
    loop.add("next", "NextIteration", {"body"});
    loop.add("exit", "Exit", {"merge"});
    CHECK(loop.built({"exit", "next"}) == std::vector<std::string>{"x", "enter", "merge", "body", "next", "exit"});
}

TEST_CASE("links: a deep chain orders without recursion") {
    Links l;
    for (int i = 19999; i > 0; --i) l.add("n" + std::to_string(i), "Relu", {"n" + std::to_string(i - 1)});
    l.add("n0", "Placeholder");
    const std::vector<std::string> order = l.built({"n19999"});
    REQUIRE(order.size() == 20000);
    CHECK(order[0] == "n0");
    CHECK(order[1] == "n1");
}

TEST_CASE("links: a node spliced out of the links, its readers read its producer") {
    Links l;
    OpLink& p = l.add("p", "Placeholder");
    OpLink& other = l.add("o", "Relu");
    OpLink& x = l.add("x", "Identity");
    OpLink& c1 = l.add("c1", "Relu");
    OpLink& c2 = l.add("c2", "Add");
    OpLink& c3 = l.add("c3", "Relu");
    // x stands third of p's four readers; c2 reads x twice
    p.outputs = {&other, &other, &x, &other};
    p.ports = {{&x}};
    x.inputs = {&p};
    x.outputs = {&c1, &c2, &c3};
    c1.inputs = {&x};
    c2.inputs = {&x, &x};
    c3.inputs = {&other, &x};
    splice_out(x);
    CHECK(Links::names(p.outputs) == std::vector<std::string>{"o", "o", "c1", "c2", "c3", "o"});
    CHECK(Links::names(c2.inputs) == std::vector<std::string>{"p", "p"});
    CHECK(Links::names(c3.inputs) == std::vector<std::string>{"o", "p"});
    // its own links and the producer's ports stay
    CHECK(Links::names(x.outputs) == std::vector<std::string>{"c1", "c2", "c3"});
    CHECK(Links::names(p.ports[0]) == std::vector<std::string>{"x"});

    for (size_t producers : {0, 2}) {
        CAPTURE(producers);
        Links m;
        OpLink& a = m.add("a", "Placeholder");
        OpLink& two = m.add("two", "Identity");
        OpLink& reader = m.add("r", "Relu");
        two.inputs.assign(producers, &a);
        two.outputs = {&reader};
        reader.inputs = {&two};
        CHECK_THROWS_WITH(splice_out(two), "[BUG] two remove error, input_ops must be length 1");
        CHECK(reader.inputs == std::vector<OpLink*>{&two});
    }
}

TEST_CASE("links: one producer expanded by itself, as the host's decorations expand one") {
    Links l;
    OpLink& s = l.add("s", "Split");
    OpLink& y = l.add("y", "Add", {"s:2", "^s"});
    for (const std::string& input : y.input_names) connect_input(y, s, input);
    const std::vector<OpLink*> made = expand_node(s, l.port_maker());
    CHECK(Links::names(made) == std::vector<std::string>{"s", "s:1", "s:2"});
    CHECK(s.outputs == made);
    CHECK(Links::names(y.inputs) == std::vector<std::string>{"s:2", "s"});
    CHECK(y.inputs[1] == &s);  // the control input keeps the producer itself
    CHECK(Links::names(made[0]->outputs) == std::vector<std::string>{"y"});

    Links bad;  // a port that is no number: the producer is read already, no port joined
    OpLink& a = bad.add("a", "Placeholder");
    OpLink& b = bad.add("b", "Relu", {"a:x"});
    CHECK_THROWS(connect_input(b, a, "a:x"));
    CHECK(b.inputs == std::vector<OpLink*>{&a});
    CHECK(a.ports.empty());
    CHECK(expand_node(a, bad.port_maker()).empty());  // a node nothing reads gets no port node
}
