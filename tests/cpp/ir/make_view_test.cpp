// Views of another operator's tensor: make_view registers the chain in the operator's
// chain graph and sets its reference mode and offset, refusing an operator that has no
// graph for its chain and a view that would close a cycle.
#include <cstdint>
#include <string>
#include <vector>

#include "ir/compile_graph.hpp"
#include "ir/operator.hpp"
#include "test_support.hpp"

using namespace npu::ir;
using npu::ErrorKind;

namespace {

Operator& tensor(CompileGraph& g, const std::string& name, Shape shape, int64_t size) {
    Operator& op = g.make<Operator>(name);
    op.shape_ = std::move(shape);
    op.size_ = size;
    return op;
}

std::vector<std::string> names(const std::vector<Operator*>& ops) {
    std::vector<std::string> out;
    for (const Operator* op : ops) out.push_back(op->name_);
    return out;
}

// An operator that names its chain graph in a form of its own, as a front end's host edge does.
struct NamedGraphOp : Operator {
    NamedGraphOp(std::string name, CompileGraph** where) : Operator(std::move(name)), where_(where) {}
    CompileGraph* chain_graph() const override { return *where_; }
    CompileGraph** where_;
};

}  // namespace

TEST_CASE("a view joins its chain graph's chains, nearest first, and forwards by its mode") {
    CompileGraph g;
    Operator& root = tensor(g, "root", {1, 4, 6}, 48);
    root.io_type_ = IoRole::In;
    Operator& reshape = tensor(g, "reshape", {4, 6}, 0);
    Operator& slice = tensor(g, "slice", {2, 6}, 24);
    CHECK(root.chain_graph() == &g);  // adopting gives the graph

    struct Case {
        RefMode mode;
        int64_t offset;
        int64_t slice_size;       // what the slice's size reads
        const char* size_owner;   // whose size that is
    };
    for (const Case& c : {Case{RefMode::ValueRef, 0, 48, "root"}, Case{RefMode::OptiValueRef, 24, 24, "slice"}}) {
        CAPTURE(static_cast<int>(c.mode));
        make_view(reshape, root, RefMode::ValueRef, 0);
        make_view(slice, reshape, c.mode, c.offset);
        CHECK(names(g.alias_chain(slice)) == std::vector<std::string>{"reshape", "root"});
        CHECK(names(g.aliases()) == std::vector<std::string>{"reshape", "slice"});
        CHECK(slice.alias_target() == &reshape);
        CHECK(slice.ref_mode == c.mode);
        CHECK(slice.ref_addr_offset == c.offset);
        CHECK(slice.size() == c.slice_size);
        CHECK(slice.size_owner().name_ == c.size_owner);
        CHECK(*slice.shape() == Shape{2, 6});  // neither mode shares the shape
        CHECK(slice.io_role() == IoRole::In);  // the role is the chain root's
        CHECK(g.alias_root(slice) == &root);
    }

    SUBCASE("a second view of another target replaces the chain and the offset") {
        Operator& other = tensor(g, "other", {2, 6}, 24);
        make_view(slice, other, RefMode::OptiValueRef, 8);
        CHECK(names(g.alias_chain(slice)) == std::vector<std::string>{"other"});
        CHECK(slice.alias_target() == &other);
        CHECK(slice.ref_addr_offset == 8);
        CHECK(names(g.aliases()) == std::vector<std::string>{"reshape", "slice"});  // its place is kept
    }
}

TEST_CASE("the chain goes to the operator's chain graph, wherever the operator runs") {
    CompileGraph order, chains;
    Operator& root = tensor(order, "root", {8}, 16);
    SUBCASE("a graph set on the operator") {
        Operator& view = tensor(order, "view", {4}, 8);
        view.set_chain_graph(&chains);
        make_view(view, root, RefMode::OptiValueRef, 8);
        CHECK(names(chains.alias_chain(view)) == std::vector<std::string>{"root"});
        CHECK(!order.is_alias(view));
    }
    SUBCASE("a graph the operator names in a form of its own") {
        CompileGraph* named = &chains;
        auto& view = order.make<NamedGraphOp>("view", &named);
        make_view(view, root, RefMode::ValueRef);
        CHECK(chains.is_alias(view));
        CHECK(!order.is_alias(view));
        CHECK(view.ref_addr_offset == 0);
        named = nullptr;
        CHECK_FAILS_WITH(make_view(view, root, RefMode::ValueRef), ErrorKind::Assertion,
                         "[BUG] view has no compile graph to keep its reference chain in");
    }
}

TEST_CASE("a view is refused without a chain graph and where it would close a cycle, changing nothing") {
    CompileGraph g;
    Operator& a = tensor(g, "a", {4}, 8);
    Operator loose("loose");
    g.append(loose);  // in the order, but adopted by no graph
    CHECK_FAILS_WITH(make_view(loose, a, RefMode::OptiValueRef, 4), ErrorKind::Assertion,
                     "[BUG] loose has no compile graph to keep its reference chain in");
    CHECK(loose.ref_mode == RefMode::NoRef);
    CHECK(loose.ref_addr_offset == 0);
    CHECK(!g.is_alias(loose));

    Operator& b = tensor(g, "b", {4}, 8);
    make_view(b, a, RefMode::OptiValueRef, 2);
    CHECK_FAILS_WITH(make_view(a, b, RefMode::ValueRef, 6), ErrorKind::Assertion, "a cycle");
    CHECK(a.ref_mode == RefMode::NoRef);
    CHECK(a.ref_addr_offset == 0);
    CHECK(!g.is_alias(a));
    CHECK_FAILS_WITH(make_view(a, a, RefMode::ValueRef), ErrorKind::Assertion, "cannot alias itself");
    g.remove(loose);
}
