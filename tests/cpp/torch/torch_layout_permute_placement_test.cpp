// The layout permutes' routing and placement (torch_driver/layout_permute_placement) on
// hand-built graphs.
#include <map>
#include <memory>

#include "graph_fixture.hpp"
#include "test_support.hpp"
#include "torch/torch_driver/layout_permute_placement.hpp"

using namespace npu;
using namespace npu::torch_driver;
using graph_test::Graph;

namespace {

// Checks on small hand-linked graphs that a permute is spliced into the right edges, reads the
// right axes and lands at the right place in the operator order. Tagged owns a graph and keeps the
// layout tags of the operators made through op beside it, keyed by address; the tests pass those
// tags to the code under test as a callback. Operators are made first and linked afterwards. Both
// name-list helpers keep the order of the operators, so a result with the right members in the
// wrong order fails.
struct Tagged {
    Graph g;
    std::map<const ir::Operator*, LayoutTags> tags;
    // The graph takes ownership of the operator, so the tags are keyed by the address of the
    // reference that add returns, and that reference is what the tests go on using.
    ir::Operator& op(const std::string& name, const std::string& type = "Conv2d", LayoutTags t = {"NS", ""}) {
        auto made = std::make_unique<ir::Operator>(name);
        made->type_ = type;
        ir::Operator& ref = g.add(std::move(made));
        tags[&ref] = std::move(t);
        return ref;
    }
    // The callback captures this, so it must not outlive the Tagged. Looking up an operator that
    // was not made through op throws from at() instead of yielding empty tags.
    LayoutTagsOf of() const {
        return [this](const ir::Operator& o) { return tags.at(&o); };
    }
};

std::vector<std::string> names(const std::vector<ir::Operator*>& ops) {
    std::vector<std::string> out;
    for (const ir::Operator* op : ops) out.push_back(op->name_);
    return out;
}

std::vector<std::string> names(const std::vector<const ir::Operator*>& ops) {
    std::vector<std::string> out;
    for (const ir::Operator* op : ops) out.push_back(op->name_);
    return out;
}

}  // namespace

TEST_CASE("a layout permute is routed between its producer and the consumers that asked for it") {
    Tagged t;
    ir::Operator &p = t.op("p"), &x = t.op("x"), &a = t.op("a"), &b = t.op("b"), &r = t.op("r");
    // The order in each link is the operand order: a reads p first and b reads it second, so the
    // checks below show that the permute takes over p's own position in each consumer.
    Graph::link(a, {&p, &x});
    Graph::link(r, {&p});
    Graph::link(b, {&x, &p});
    ir::Operator& perm = t.op("p_permute", "Permute", {"SAME", "SpecForbidden"});
    route_through(p, perm, {&a, &b});

    CHECK(names(a.input_operators()) == std::vector<std::string>{"p_permute", "x"});
    CHECK(names(b.input_operators()) == std::vector<std::string>{"x", "p_permute"});
    CHECK(names(r.input_operators()) == std::vector<std::string>{"p"});  // it asked for none
    // p was linked to a, r and b in that order; the edges to a and b go, r stays, and the permute
    // is appended at the end.
    CHECK(names(p.output_operators()) == std::vector<std::string>{"r", "p_permute"});
    CHECK(names(perm.input_operators()) == std::vector<std::string>{"p"});
    CHECK(names(perm.output_operators()) == std::vector<std::string>{"a", "b"});

    // no consumer: the permute hangs behind its producer, read by none
    ir::Operator& idle = t.op("x_permute", "Permute", {"SAME", "SpecForbidden"});
    route_through(x, idle, {});
    CHECK(names(x.output_operators()) == std::vector<std::string>{"a", "b", "x_permute"});
    CHECK(idle.output_operators().empty());
}

TEST_CASE("a permute back to the model's order reads the axes of its element-wise consumer's other inputs") {
    Tagged t;
    ir::Operator& held = t.op("held", "Conv2d", {"SAME", ""});  // held in the model's order
    ir::Operator& sibling = t.op("sibling", "Conv2d", {"NS", ""});
    ir::Operator& other = t.op("other_permute", "Permute", {"NS", "SpecForbidden"});
    ir::Operator& perm = t.op("held_permute", "Permute", {"NS", "SpecForbidden"});
    ir::Operator& add = t.op("add", "Add", {"NS", "LayoutIndependent"});
    ir::Operator& conv = t.op("conv", "Conv2d", {"NS", "SpecForbidden"});
    // add reads a permute of held, a plain operator and a permute of something else, so only
    // sibling is left to be read beside held.
    Graph::link(add, {&perm, &sibling, &other});
    Graph::link(conv, {&perm, &sibling});

    struct Case {
        const ir::Operator* producer;
        const ir::Operator* consumer;
        std::vector<std::string> read;
    };
    const Case cases[] = {
        {&held, &add, {"held", "sibling"}},  // the permutes among its inputs are none of them
        {&held, &conv, {"held"}},            // a consumer that is not element-wise
        {&sibling, &add, {"sibling"}},       // a producer in the NPU's order
        {&held, nullptr, {"held"}},          // no consumer asked for it
    };
    for (const Case& c : cases) {
        CAPTURE(c.producer->name_);
        CHECK(names(axes_read_from(*c.producer, c.consumer, t.of())) == c.read);
    }
    CHECK(is_layout_permute(perm, t.of()));
    CHECK_FALSE(is_layout_permute(held, t.of()));
    // This operator differs from held_permute only in its second tag, so the type Permute alone
    // does not make a layout permute.
    ir::Operator& model_permute = t.op("transpose", "Permute", {"NS", "LayoutDependent"});
    CHECK_FALSE(is_layout_permute(model_permute, t.of()));
}

TEST_CASE("each permute goes behind the last listed operator it reads, those behind one latest first") {
    Tagged t;
    ir::Operator &a = t.op("a"), &b = t.op("b"), &c = t.op("c"), &d = t.op("d");
    ir::Operator &t1 = t.op("t1", "Permute"), &t2 = t.op("t2", "Permute"), &t3 = t.op("t3", "Permute"),
                 &t4 = t.op("t4", "Permute"), &stray = t.op("stray");
    PermutePlacement placement({&a, &b, &c, &d});
    placement.place(t1, {&b});
    // t1 and t2 both go behind b; t2 is placed later and so ends up nearer to b, giving b, t2, t1.
    placement.place(t2, {&b});
    placement.place(t3, {&c, &a});  // the last of them in the list, not the last named
    placement.place(t4, {&stray});  // an operator not listed: behind the first
    CHECK(names(placement.order()) == std::vector<std::string>{"a", "t4", "b", "t2", "t1", "c", "t3", "d"});

    PermutePlacement none({&a, &b});
    CHECK(names(none.order()) == std::vector<std::string>{"a", "b"});
    PermutePlacement empty({});
    // With an empty list there is no first operator to fall back on, so placing anything is an
    // assertion failure.
    CHECK_FAILS_WITH(empty.place(t1, {&a}), ErrorKind::Assertion, "[BUG]");
}
