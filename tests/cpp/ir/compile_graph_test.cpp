// The compile IR: operators, their alias forwarding and counted links, and the compile
// graph's order, alias chains and dependency maps.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ir/bulk_values.hpp"
#include "ir/compile_graph.hpp"
#include "ir/operator.hpp"
#include "test_support.hpp"

using namespace npu::ir;
using npu::ErrorKind;

namespace {

// An operator that counts how often links take and drop it, as a host edge would keep
// its host object alive.
struct CountedOp : Operator {
    CountedOp(std::string name, int* live) : Operator(std::move(name)), live_(live) {}
    void retain() override { ++*live_; }
    void release() override { --*live_; }
    int* live_;
};

// An operator with a shape, a size and a role.
Operator& tensor(CompileGraph& g, const std::string& name, Shape shape, IoRole role = IoRole::None,
                 RefMode mode = RefMode::NoRef) {
    Operator& op = g.make<Operator>(name);
    op.uid = static_cast<int64_t>(g.size()) - 1;
    op.shape_ = std::move(shape);
    op.size_ = op.element_count() * F16_BYTES;
    op.io_type_ = role;
    op.ref_mode = mode;
    return op;
}

std::vector<std::string> names(const std::vector<Operator*>& ops) {
    std::vector<std::string> out;
    for (const Operator* op : ops) out.push_back(op->name_);
    return out;
}

}  // namespace

TEST_CASE("io roles convert between their host text and the enum both ways") {
    struct Case {
        const char* text;
        IoRole role;
    };
    for (const Case& c : {Case{"", IoRole::None}, Case{"in", IoRole::In}, Case{"out", IoRole::Out},
                          Case{"separate_in", IoRole::SeparateIn}, Case{"separate_out", IoRole::SeparateOut},
                          Case{"const", IoRole::Const}, Case{"const_cache", IoRole::ConstCache},
                          Case{"scratch", IoRole::Other}}) {
        CAPTURE(c.text);
        IoType t = c.text;
        CHECK(t.role() == c.role);
        CHECK(t.text() == c.text);  // an unknown text is kept as given
        if (c.role != IoRole::Other) {
            IoType from_role;
            from_role = c.role;
            CHECK(from_role.text() == c.text);
        }
    }
}

TEST_CASE("fields forward along the alias targets as each reference mode says") {
    // root <- reshape (ValueRef) <- identity (ShapeValueRef) <- view (OptiValueRef)
    CompileGraph g;
    Operator& root = tensor(g, "root", {2, 3}, IoRole::In);
    Operator& reshape = tensor(g, "reshape", {6}, IoRole::None, RefMode::ValueRef);
    Operator& identity = tensor(g, "identity", {1}, IoRole::None, RefMode::ShapeValueRef);
    Operator& view = tensor(g, "view", {3, 2}, IoRole::None, RefMode::OptiValueRef);
    root.is_content_prepared_ = true;
    g.add_alias(reshape, root);
    g.add_alias(identity, reshape);
    g.add_alias(view, identity);

    struct Case {
        Operator* op;
        Operator* value_owner;
        Operator* shape_owner;
    };
    for (const Case& c : {Case{&root, &root, &root}, Case{&reshape, &root, &reshape},
                          Case{&identity, &root, &reshape}, Case{&view, &view, &view}}) {
        CAPTURE(c.op->name_);
        CHECK(&c.op->value_owner() == c.value_owner);
        CHECK(&c.op->size_owner() == c.value_owner);
        CHECK(&c.op->shape_owner() == c.shape_owner);
        CHECK(&c.op->role_owner() == &root);  // every mode takes the root's role
        CHECK(c.op->io_role() == IoRole::In);
        CHECK(c.op->is_content_prepared());
    }
    CHECK(*identity.shape() == Shape{6});
    identity.set_size(40);  // a write reaches the owner too
    CHECK(root.size_ == 40);
    CHECK(view.size() == 12);
}

TEST_CASE("an alias without a target, or a chain that would loop, is refused") {
    CompileGraph g;
    Operator& a = tensor(g, "a", {4});
    Operator& b = tensor(g, "b", {4}, IoRole::None, RefMode::ValueRef);
    CHECK_FAILS_WITH(b.value_owner(), ErrorKind::Attribute, "b aliases another operator's value");
    g.add_alias(b, a);
    a.ref_mode = RefMode::ShapeValueRef;
    CHECK_FAILS_WITH(g.add_alias(a, b), ErrorKind::Assertion, "a cycle");
    CHECK_FAILS_WITH(g.add_alias(a, a), ErrorKind::Assertion, "cannot alias itself");
}

TEST_CASE("chain queries walk the registered aliases") {
    CompileGraph g;
    Operator& c = tensor(g, "C", {4});
    Operator& t = tensor(g, "T", {4}, IoRole::None, RefMode::OptiValueRef);
    Operator& r = tensor(g, "R", {2, 2}, IoRole::None, RefMode::ValueRef);
    Operator& i = tensor(g, "I", {2, 2}, IoRole::None, RefMode::ShapeValueRef);
    g.add_alias(t, c);
    g.add_alias(r, t);
    g.add_alias(i, r);

    CHECK(names(g.alias_chain(i)) == std::vector<std::string>{"R", "T", "C"});
    CHECK(g.alias_chain(c).empty());
    CHECK(g.alias_root(i) == &c);
    CHECK(g.alias_nearest(i) == &r);
    CHECK(g.shape_target(i) == &r);  // the first whose shape is its own
    CHECK(g.value_target(i) == &t);  // the first that keeps its own value
    CHECK(g.value_target(r) == &t);
    CHECK(g.value_target(t) == &c);  // none keeps it: the nearest
    CHECK(g.alias_root(c) == nullptr);
    CHECK(names(g.aliases_through(c)) == std::vector<std::string>{"T", "R", "I"});
    CHECK(names(g.aliases_through(t)) == std::vector<std::string>{"R", "I"});
    CHECK(g.aliases_through(i).empty());
    CHECK(g.value_alias_count(c) == 2);  // T and R; I shares the shape too

    // a fused operator takes T's place in every chain and as an alias
    Operator& fused = tensor(g, "F", {4}, IoRole::None, RefMode::OptiValueRef);
    g.replace_alias(fused, t);
    CHECK(names(g.alias_chain(i)) == std::vector<std::string>{"R", "F", "C"});
    CHECK(!g.is_alias(t));
    CHECK(t.alias_target() == nullptr);
    CHECK(names(g.aliases()) == std::vector<std::string>{"R", "I", "F"});  // a new key goes to the end
    CHECK(names(g.alias_chain(fused)) == std::vector<std::string>{"C"});
    CHECK(fused.alias_target() == &c);
    CHECK(r.alias_target() == &fused);  // the first entry of R's chain named T
}

TEST_CASE("a chain is a copy taken at registration; a replacement edits it in place") {
    CompileGraph g;
    Operator& x = tensor(g, "x", {4}, IoRole::None, RefMode::ValueRef);
    Operator& y = tensor(g, "y", {4}, IoRole::None, RefMode::ValueRef);
    Operator& z = tensor(g, "z", {4});
    Operator& op = tensor(g, "op", {4}, IoRole::None, RefMode::ValueRef);
    g.add_alias(x, y);
    g.add_alias(op, x);
    g.add_alias(y, z);  // registered after op took x's chain: op's chain stays
    CHECK(names(g.alias_chain(op)) == std::vector<std::string>{"x", "y"});
    CHECK(names(g.alias_chain(y)) == std::vector<std::string>{"z"});

    // registering again gives a fresh chain; a holder of the earlier one keeps it as it was
    std::shared_ptr<AliasChain> earlier = g.shared_chain(op);
    g.add_alias(op, z);
    CHECK(names(g.alias_chain(op)) == std::vector<std::string>{"z"});
    CHECK(earlier->alias == nullptr);
    CHECK(names(operators_of(earlier->listed())) == std::vector<std::string>{"x", "y"});
    CHECK(op.alias_target() == &z);
    CHECK(names(g.aliases()) == std::vector<std::string>{"x", "op", "y"});  // an earlier key keeps its place

    // the replacement of a registered operator takes its chain object along
    Operator& fused = tensor(g, "fused", {4}, IoRole::None, RefMode::ValueRef);
    std::shared_ptr<AliasChain> of_x = g.shared_chain(x);
    g.replace_alias(fused, x);
    CHECK(g.shared_chain(fused).get() == of_x.get());
    CHECK(of_x->alias == &fused);
    CHECK(!g.is_alias(x));
    CHECK(names(g.aliases()) == std::vector<std::string>{"op", "y", "fused"});
    g.replace_alias(op, op);  // itself: nothing changes
    CHECK(names(g.aliases()) == std::vector<std::string>{"op", "y", "fused"});

    // a chain set or edited as a whole: the alias's target follows its first entry
    g.set_alias_chain(op, {&y, &y});
    CHECK(op.alias_target() == &y);
    std::shared_ptr<AliasChain> chain = g.shared_chain(op);
    chain->edit().clear();
    g.chain_edited(*chain);
    CHECK(op.alias_target() == nullptr);
    CHECK(g.alias_root(op) == nullptr);
    CHECK(g.value_target(op) == nullptr);
    CHECK_FAILS_WITH(g.set_alias_chain(z, {&z}), ErrorKind::Assertion, "cannot alias itself");
    g.set_alias_chain(op, {&z});
    CHECK_FAILS_WITH(g.set_alias_chain(z, {&op}), ErrorKind::Assertion, "a cycle");
}

TEST_CASE("a replaced operator in several chains: only the first entry of each is replaced") {
    CompileGraph g;
    Operator& a = tensor(g, "a", {4}, IoRole::None, RefMode::ValueRef);
    Operator& b = tensor(g, "b", {4}, IoRole::None, RefMode::ShapeValueRef);
    Operator& x = tensor(g, "x", {4});
    Operator& f = tensor(g, "f", {4});
    g.set_alias_chain(a, {&x, &x});
    g.add_alias(b, a);
    g.replace_alias(f, x);
    CHECK(names(g.alias_chain(a)) == std::vector<std::string>{"f", "x"});
    CHECK(names(g.alias_chain(b)) == std::vector<std::string>{"a", "f", "x"});
    CHECK(a.alias_target() == &f);
    CHECK(b.alias_target() == &a);
    CHECK(g.value_alias_count(x) == 1);  // a counts once; b shares the shape too
}

TEST_CASE("a chain of 10,000 views answers as chains copied at registration do") {
    // v[k] aliases v[k - 1], v[0] the root; the modes alternate ValueRef and ShapeValueRef,
    // every 50th an OptiValueRef. Then v[5000] registers again, straight at the root, v[2000]
    // is replaced by F and the root by R. The answers expected are those of chains copied
    // at registration, written out from the indices: v[k]'s chain is v[k - 1], ..., v[0],
    // the root, with F for v[2000] and R for the root, and v[5000]'s own is [R].
    constexpr int N = 10000, AGAIN = 5000, REPLACED = 2000;
    CompileGraph g;
    Operator& root = tensor(g, "root", {16});
    std::vector<Operator*> v;
    for (int k = 0; k < N; ++k) {
        const RefMode mode = k % 50 == 0 ? RefMode::OptiValueRef : k % 2 ? RefMode::ShapeValueRef : RefMode::ValueRef;
        v.push_back(&tensor(g, "v" + std::to_string(k), {16}, IoRole::None, mode));
        g.add_alias(*v[k], k ? *v[k - 1] : root);
    }
    g.add_alias(*v[AGAIN], root);
    Operator& f = tensor(g, "F", {16}, IoRole::None, RefMode::ValueRef);
    Operator& r = tensor(g, "R", {16});
    g.replace_alias(f, *v[REPLACED]);
    g.replace_alias(r, root);

    auto at = [&](int j) { return j == REPLACED ? &f : v[j]; };
    // the chain of v[k] (or of F for REPLACED, which took v[REPLACED]'s chain), nearest first
    auto expected = [&](int k) {
        std::vector<Operator*> chain;
        if (k != AGAIN)
            for (int j = k - 1; j >= 0; --j) chain.push_back(at(j));
        chain.push_back(&r);
        return chain;
    };
    auto shares_value = [](const Operator* o) {
        return o->ref_mode == RefMode::ValueRef || o->ref_mode == RefMode::OptiValueRef;
    };
    for (int k = 0; k < N; ++k) {
        CAPTURE(k);
        Operator& alias = *at(k);
        const std::vector<Operator*> chain = expected(k);
        CHECK(g.alias_root(alias) == &r);
        CHECK(g.alias_nearest(alias) == chain.front());
        CHECK(alias.alias_target() == chain.front());
        Operator* shape = chain.front();
        for (Operator* o : chain)
            if (shares_value(o)) {
                shape = o;
                break;
            }
        Operator* value = chain.front();
        for (Operator* o : chain)
            if (o->ref_mode == RefMode::OptiValueRef) {
                value = o;
                break;
            }
        CHECK(g.shape_target(alias) == shape);
        CHECK(g.value_target(alias) == value);
        if (k % 997 == 0 || k == 1 || k == REPLACED + 1 || k == AGAIN - 1 || k == AGAIN || k == AGAIN + 1 || k == N - 1)
            CHECK(g.alias_chain(alias) == chain);
    }
    CHECK(!g.is_alias(*v[REPLACED]));
    CHECK(!g.is_alias(root));

    // the registered aliases in registration order: the replacement's key last
    std::vector<Operator*> keys;
    for (int k = 0; k < N; ++k)
        if (k != REPLACED) keys.push_back(v[k]);
    keys.push_back(&f);
    CHECK(g.aliases() == keys);
    std::vector<Operator*> through_f, through_before_again, sharing;
    for (Operator* key : keys) {
        const int k = key == &f ? REPLACED : std::stoi(key->name_.substr(1));
        if (k > REPLACED && k != AGAIN) through_f.push_back(key);
        if (k > AGAIN) through_before_again.push_back(key);
        if (shares_value(key)) sharing.push_back(key);
    }
    CHECK(g.aliases_through(r) == keys);
    CHECK(g.aliases_through(f) == through_f);
    CHECK(g.aliases_through(*v[AGAIN - 1]) == through_before_again);  // the later chains kept their copies
    CHECK(g.aliases_through(*v[REPLACED]).empty());
    CHECK(g.aliases_through(*v[N - 1]).empty());
    CHECK(g.value_alias_count(r) == static_cast<int64_t>(sharing.size()));
}

TEST_CASE("dependencies come from the links, each alias folded into its root") {
    // in -> a -> alias(a) -> b; in -> b
    CompileGraph g;
    Operator& in = tensor(g, "in", {4}, IoRole::In);
    Operator& a = tensor(g, "a", {4});
    Operator& alias = tensor(g, "alias", {2, 2}, IoRole::None, RefMode::ValueRef);
    Operator& b = tensor(g, "b", {4}, IoRole::Out);
    CompileGraph::link(in, a);
    CompileGraph::link(a, alias);
    CompileGraph::link(alias, b);
    CompileGraph::link(in, b);
    g.add_alias(alias, a);
    g.build_dependencies();

    CHECK(names(g.producers(b)) == std::vector<std::string>{"a", "in"});
    CHECK(names(g.readers(a)) == std::vector<std::string>{"b"});
    CHECK(names(g.readers(in)) == std::vector<std::string>{"a", "b"});
    CHECK(g.dependency_map().find(alias) == nullptr);
    CHECK(g.reader_map().find(alias) == nullptr);
    CHECK(g.reader_count(b) == 0);

    // merging needs src to read dst and to have readers
    CHECK_FAILS_WITH(g.merge(b, a), ErrorKind::Assertion, "a does not read b");
    CHECK_FAILS_WITH(g.merge(a, b), ErrorKind::Assertion, "b has no reader");
    Operator& lone = tensor(g, "lone", {1});
    CHECK_FAILS_WITH(g.merge(a, lone), ErrorKind::Assertion, "lone reads nothing");
}

TEST_CASE("an operator list map keeps its keys in insertion order through removals") {
    // Enough keys that removals pass the point where the slots they leave are dropped.
    CompileGraph g;
    std::vector<Operator*> ops;
    for (int i = 0; i < 10; ++i) ops.push_back(&tensor(g, "op" + std::to_string(i), {1}));
    OpListMap map;
    for (Operator* op : ops) map.at(*op).emplace_back(op);
    auto keys = [&] {
        std::vector<std::string> out;
        for (const auto& entry : map.entries()) {
            REQUIRE(entry.second.size() == 1);
            CHECK(entry.second.front().get() == entry.first.get());  // each list stays with its key
            out.push_back(entry.first->name_);
        }
        return out;
    };
    for (int i : {0, 3, 4, 7, 8, 9}) CHECK(map.erase(*ops[i]));
    CHECK_FALSE(map.erase(*ops[3]));
    CHECK(map.size() == 4);
    CHECK(map.find(*ops[4]) == nullptr);
    REQUIRE(map.find(*ops[5]) != nullptr);
    CHECK(map.find(*ops[5])->front().get() == ops[5]);
    map.at(*ops[3]).emplace_back(ops[3]);  // a removed key comes back at the end
    CHECK(keys() == std::vector<std::string>{"op1", "op2", "op5", "op6", "op3"});
    CHECK(map.erase(*ops[1]));
    CHECK(keys() == std::vector<std::string>{"op2", "op5", "op6", "op3"});
    int lists = 0;
    map.for_each_list([&](std::vector<OpRef>& list) { lists += static_cast<int>(list.size()); });
    CHECK(lists == 4);
}

TEST_CASE("unread operators go, and producers left without readers after them") {
    CompileGraph g;
    Operator& in = tensor(g, "in", {4}, IoRole::In);
    Operator& used = tensor(g, "used", {4});
    Operator& out = tensor(g, "out", {4}, IoRole::Out);
    Operator& dead1 = tensor(g, "dead1", {4});
    Operator& dead2 = tensor(g, "dead2", {4});
    Operator& kept = tensor(g, "kept", {4}, IoRole::SeparateOut);
    for (auto [p, c] : {std::pair<Operator*, Operator*>{&in, &used}, {&used, &out}, {&in, &dead1},
                        {&dead1, &dead2}, {&used, &kept}})
        CompileGraph::link(*p, *c);
    g.build_dependencies();
    const std::vector<Operator*> removed = g.remove_unread();
    CHECK(names(removed) == std::vector<std::string>{"dead2", "dead1"});
    CHECK(names(g.order()) == std::vector<std::string>{"in", "used", "out", "kept"});
    CHECK(names(g.readers(in)) == std::vector<std::string>{"used"});
}

TEST_CASE("the order: insertion, removal and replacement keep links and maps consistent") {
    CompileGraph g;
    Operator& a = tensor(g, "a", {4});
    Operator& b = tensor(g, "b", {4});
    Operator& c = tensor(g, "c", {4});
    CompileGraph::link(a, b);
    CompileGraph::link(b, c);
    g.add_dependency(b, a);
    g.add_dependency(c, b);

    Operator& before = g.make<Operator>("before");
    g.remove(before);
    g.insert_before(b, before);
    Operator& after = g.make<Operator>("after");
    g.remove(after);
    g.insert_after(c, after);
    CHECK(names(g.order()) == std::vector<std::string>{"a", "before", "b", "c", "after"});
    CHECK(g.index_of(c) == 3);
    CHECK_FAILS_WITH(g.append(a), ErrorKind::Assertion, "already in the compile graph");

    Operator& fused = g.make<Operator>("fused");
    g.remove(fused);
    g.replace(b, fused);
    CHECK(names(g.order()) == std::vector<std::string>{"a", "before", "fused", "c", "after"});
    CHECK(names(operators_of(c.input_links())) == std::vector<std::string>{"fused"});
    CHECK(names(operators_of(a.output_links())) == std::vector<std::string>{"fused"});
    CHECK(names(operators_of(fused.input_links())) == std::vector<std::string>{"a"});
    CHECK(b.input_links().empty());
    CHECK(names(g.producers(c)) == std::vector<std::string>{"fused"});
    CHECK(names(g.producers(fused)) == std::vector<std::string>{"a"});
    CHECK(g.dependency_map().find(b) == nullptr);
    CHECK_FAILS_WITH(g.remove(b), ErrorKind::Assertion, "b is not in the compile graph");
    // membership follows every edit: the replaced one is out, the replacement in
    CHECK_FALSE(g.contains(b));
    for (Operator* op : {&a, &before, &fused, &c, &after}) CHECK(g.contains(*op));
    g.remove(before);
    CHECK_FALSE(g.contains(before));
    g.append(b);
    CHECK(g.contains(b));
}

TEST_CASE("the order is set at once and thinned at once, holding what it names") {
    int live = 0;
    CountedOp a("a", &live), b("b", &live), c("c", &live);
    {
        CompileGraph g;
        g.assign_order({&c, &a, &b});
        CHECK(names(g.order()) == std::vector<std::string>{"c", "a", "b"});
        CHECK(live == 3);
        g.remove_all({&a});
        CHECK(names(g.order()) == std::vector<std::string>{"c", "b"});
        CHECK(live == 2);
        CHECK_FALSE(g.contains(a));
        CHECK((g.contains(b) && g.contains(c)));
        g.remove_all({});
        CHECK(g.size() == 2);
        CHECK_FAILS_WITH(g.assign_order({&a, &b, &a}), ErrorKind::Assertion, "[BUG] a is in the order twice");
        CHECK(names(g.order()) == std::vector<std::string>{"c", "b"});  // a refused order changes nothing
        g.assign_order({&b});
        CHECK(live == 1);
        CHECK((g.contains(b) && !g.contains(c)));
        g.append(a);  // what left the order may come back
        CHECK(names(g.order()) == std::vector<std::string>{"b", "a"});
    }
    CHECK(live == 0);
}

TEST_CASE("links keep what they name alive and let go of it exactly once") {
    int live = 0;
    {
        CompileGraph g;
        auto& a = g.make<CountedOp>("a", &live);
        auto& b = g.make<CountedOp>("b", &live);
        CHECK(live == 2);  // the order
        CompileGraph::link(a, b);
        g.add_alias(b, a);
        g.build_dependencies();
        CHECK(live > 2);
        {
            OpRef copy(&a);
            OpRef moved = std::move(copy);
            CHECK(!copy);
            OpRef assigned;
            assigned = moved;
        }
        g.remove(b);
        g.append(b);
    }
    CHECK(live == 0);  // every take has its drop, and none reaches a destroyed operator
}

TEST_CASE("bulk values own their elements or keep the keeper of adopted ones") {
    auto data = std::make_shared<std::vector<float>>(std::vector<float>{1.5f, -2.0f, 3.25f});
    std::weak_ptr<std::vector<float>> watch = data;
    Float32Values adopted(std::shared_ptr<const void>(data, data.get()), data->data(), data->size());
    data.reset();
    CHECK(!watch.expired());  // the keeper holds the memory
    Float32Values copy = adopted;
    CHECK(copy.data() == adopted.data());  // adopted elements are shared, not copied
    CHECK(copy == adopted);
    Float32Values moved = std::move(adopted);
    CHECK(adopted.size() == 0);
    CHECK(moved[2] == 3.25f);
    moved = Float32Values{};
    copy = Float32Values{};
    CHECK(watch.expired());

    FloatValues own(std::vector<double>{1, 2, 3});
    FloatValues own_copy = own;
    CHECK(own_copy.data() != own.data());  // owned elements are copied
    CHECK(own_copy == own);
    FloatValues own_moved = std::move(own_copy);
    CHECK(own_moved[1] == 2.0);
    CHECK(!(own_moved == FloatValues(std::vector<double>{1, 2})));
}

TEST_CASE("every edit of the order gives it a stamp never given before; reading it keeps the stamp") {
    CompileGraph g, other;
    Operator& a = tensor(g, "a", {4});
    Operator& b = tensor(g, "b", {4});
    Operator& c = tensor(g, "c", {4});
    Operator& spare = g.make<Operator>("spare");
    g.remove(spare);
    std::vector<uint64_t> seen{other.order_stamp(), g.order_stamp()};
    auto stamped = [&](const char* edit) {
        CAPTURE(edit);
        for (uint64_t s : seen) CHECK(g.order_stamp() != s);
        seen.push_back(g.order_stamp());
    };
    const std::pair<const char*, std::function<void()>> edits[] = {
        {"append", [&] { g.append(spare); }},
        {"remove", [&] { g.remove(spare); }},
        {"insert_before", [&] { g.insert_before(a, spare); }},
        {"replace", [&] { g.remove(a); g.replace(spare, a); }},
        {"insert_after", [&] { g.insert_after(c, spare); }},
        {"assign_order", [&] { g.assign_order({&c, &b, &a, &spare}); }},
        {"remove_all", [&] { g.remove_all({&spare}); }},
        {"remove_unread", [&] { g.remove_unread(); }},
        {"clear_links", [&] { g.clear_links(); }},
    };
    for (const auto& [edit, run] : edits) {
        run();
        stamped(edit);
    }
    const uint64_t now = g.order_stamp();
    (void)g.order();
    (void)g.size();
    (void)g.contains(a);
    g.remove_all({});
    CHECK(g.order_stamp() == now);
}
