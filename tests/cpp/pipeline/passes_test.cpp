// The shared passes on compile graphs built in C++: pruning, the dependency maps with
// alias chains folded in, the constants' role, the element-size check, where an alias's
// tensor lives, and the settings' names of what the compile made.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ir/compile_graph.hpp"
#include "lowering/compile_context.hpp"
#include "memory/memory_plan/alias_targets.hpp"
#include "pipeline/passes/passes.hpp"
#include "test_support.hpp"

using namespace npu::ir;
using namespace npu::passes;
using npu::ErrorKind;
using npu::memory::address_holder;
using npu::memory::tensor_owner;

namespace {

Operator& tensor(CompileGraph& g, const std::string& name, IoRole role = IoRole::None, RefMode mode = RefMode::NoRef,
                 bool prepared = false) {
    Operator& op = g.make<Operator>(name);
    op.uid = static_cast<int64_t>(g.size()) - 1;
    op.shape_ = Shape{1, 8};
    op.size_ = 16;
    op.io_type_ = role;
    op.ref_mode = mode;
    op.is_content_prepared_ = prepared;
    return op;
}

Operator& constant(CompileGraph& g, const std::string& name) { return tensor(g, name, IoRole::None, RefMode::NoRef, true); }

std::vector<std::string> names(const std::vector<Operator*>& ops) {
    std::vector<std::string> out;
    for (const Operator* op : ops) out.push_back(op->name_);
    return out;
}

using Names = std::vector<std::string>;

}  // namespace

TEST_CASE("a constant goes when every consumer keeps a compile-time value of its own and its data apart") {
    struct Case {
        const char* consumer;
        RefMode mode;
        bool prepared;
        bool sink_prepared;  // the consumer's reader computes its value while compiling too
        bool constant_stays;
    };
    for (const Case& c : {Case{"run-time consumer", RefMode::NoRef, false, false, true},
                          Case{"folded consumer", RefMode::NoRef, true, false, false},
                          // its data lies in the constant's memory (an omitted permute of it):
                          // without the constant, its address would dangle
                          Case{"folded view", RefMode::OptiValueRef, true, false, true},
                          Case{"folded reshape, sharing the value", RefMode::ValueRef, true, false, true},
                          Case{"folded identity, sharing the value", RefMode::ShapeValueRef, true, false, true},
                          // a view whose one reader computes its own value while compiling (a
                          // convolution of a permute of a parameter's slice that moves nothing):
                          // nothing reads the view's memory, so the constant and the view go
                          Case{"folded view read by a folded reader", RefMode::OptiValueRef, true, true, false},
                          Case{"folded reshape read by a folded reader", RefMode::ValueRef, true, true, false},
                          Case{"run-time consumer read by a folded reader", RefMode::NoRef, false, true, true}}) {
        CAPTURE(c.consumer);
        CompileGraph g;
        Operator& w = constant(g, "w");
        Operator& consumer = tensor(g, "consumer", IoRole::None, c.mode, c.prepared);
        Operator& sink = tensor(g, "sink", IoRole::None, RefMode::NoRef, c.sink_prepared);
        Operator& out = tensor(g, "out", IoRole::Out);  // reads the sink at run time
        if (c.mode != RefMode::NoRef) consumer.set_alias_target(&w);
        CompileGraph::link(w, consumer);
        CompileGraph::link(consumer, sink);
        CompileGraph::link(sink, out);
        remove_unused_constants(g, Settings{});
        CHECK(g.contains(w) == c.constant_stays);
        // a view of the constant leaves with it; any other consumer stays
        CHECK(g.contains(consumer) == (c.constant_stays || c.mode == RefMode::NoRef));
        CHECK(g.contains(sink));
        CHECK(g.contains(out));
    }
}

TEST_CASE("a reshape of a constant keeps the constant; its shape, read while compiling, goes") {
    // w -> reshape (a view holding w's value) <- shape; reshape -> mul (run time) -> out
    CompileGraph g;
    Operator& w = constant(g, "w");
    Operator& shape = constant(g, "shape");
    Operator& reshape = tensor(g, "reshape", IoRole::None, RefMode::ValueRef, true);
    reshape.set_alias_target(&w);
    Operator& mul = tensor(g, "mul");
    Operator& out = tensor(g, "out", IoRole::Out);
    CompileGraph::link(w, reshape);
    CompileGraph::link(shape, reshape);
    CompileGraph::link(reshape, mul);
    CompileGraph::link(mul, out);
    remove_unused_constants(g, Settings{});
    CHECK(names(g.order()) == Names{"w", "reshape", "mul", "out"});
    // a run-time reshape's shape stays as it did: its reader is no view of a constant
    CompileGraph h;
    Operator& x = tensor(h, "x", IoRole::In);
    Operator& dims = constant(h, "dims");
    Operator& moved = tensor(h, "moved", IoRole::None, RefMode::ValueRef, false);
    moved.set_alias_target(&x);
    CompileGraph::link(x, moved);
    CompileGraph::link(dims, moved);
    remove_unused_constants(h, Settings{});
    CHECK(h.contains(dims));
}

TEST_CASE("a constant nobody reads goes, an alias of a constant and a run-time tensor stay") {
    CompileGraph g;
    Operator& lone = constant(g, "lone");
    Operator& w = constant(g, "w");
    Operator& view = tensor(g, "view", IoRole::None, RefMode::ShapeValueRef, true);
    view.set_alias_target(&w);
    Operator& x = tensor(g, "x", IoRole::In);
    CompileGraph::link(w, view);
    remove_unused_constants(g, Settings{});
    CHECK(names(g.order()) == Names{"w", "view", "x"});
    CHECK(!g.contains(lone));
    (void)x;
}

TEST_CASE("dependencies: every operator reads its inputs, an alias chain folds into the tensor's owner") {
    //   x -> conv <- w ; conv -> reshape (ValueRef) -> identity (ShapeValueRef) -> act, act -> out
    CompileGraph g;
    Operator& x = tensor(g, "x", IoRole::In);
    Operator& w = constant(g, "w");
    Operator& conv = tensor(g, "conv");
    Operator& reshape = tensor(g, "reshape", IoRole::None, RefMode::ValueRef);
    Operator& identity = tensor(g, "identity", IoRole::None, RefMode::ShapeValueRef);
    Operator& act = tensor(g, "act", IoRole::Out);
    CompileGraph::link(x, conv);
    CompileGraph::link(w, conv);
    CompileGraph::link(conv, reshape);
    CompileGraph::link(reshape, identity);
    CompileGraph::link(identity, act);
    reshape.set_alias_target(&conv);
    identity.set_alias_target(&reshape);
    CHECK(&tensor_owner(identity) == &conv);

    GraphDependencies maps(g);
    map_tensor_dependencies(g, Settings{}, maps);
    CHECK(g.producers(conv) == std::vector<Operator*>{&x, &w});
    CHECK(g.producers(act) == std::vector<Operator*>{&conv});
    CHECK(g.readers(conv) == std::vector<Operator*>{&act});
    CHECK(g.readers(x) == std::vector<Operator*>{&conv});
    // the aliases have no entries of their own any more
    CHECK(g.dependency_map().find(reshape) == nullptr);
    CHECK(g.reader_map().find(identity) == nullptr);
    CHECK(g.reader_count(act) == 0);
}

TEST_CASE("an aliasing operator without a target is refused by name") {
    CompileGraph g;
    Operator& x = tensor(g, "x", IoRole::In);
    Operator& lost = tensor(g, "lost", IoRole::None, RefMode::ShapeValueRef);
    CompileGraph::link(x, lost);
    GraphDependencies maps(g);
    CHECK_FAILS_WITH(map_tensor_dependencies(g, Settings{}, maps), ErrorKind::Assertion,
                     "[BUG] lost aliases another operator's tensor, but names no target");
}

TEST_CASE("an alias lives in the buffer of the first of its chain that keeps its own value") {
    CompileGraph g;
    Operator& owner = tensor(g, "owner");
    Operator& view = tensor(g, "view", IoRole::None, RefMode::OptiValueRef);
    Operator& reshape = tensor(g, "reshape", IoRole::None, RefMode::ValueRef);
    Operator& identity = tensor(g, "identity", IoRole::None, RefMode::ShapeValueRef);
    view.set_alias_target(&owner);
    reshape.set_alias_target(&view);
    identity.set_alias_target(&reshape);
    CHECK(&address_holder(identity) == &view);
    CHECK(&address_holder(reshape) == &view);
    CHECK(&address_holder(view) == &owner);  // the chain past the view holds no view
    CHECK(&tensor_owner(identity) == &owner);
    // without a view in the chain, the nearest target holds it
    view.ref_mode = RefMode::ValueRef;
    CHECK(&address_holder(identity) == &reshape);
}

TEST_CASE("removal of unread operators cascades to producers that lose their last reader") {
    //   x -> a -> out ; a -> dead1 -> dead2 ; x -> b (alias of x, unread) ; s (separate_out, unread)
    CompileGraph g;
    Operator& x = tensor(g, "x", IoRole::In);
    Operator& a = tensor(g, "a");
    Operator& dead1 = tensor(g, "dead1");
    Operator& dead2 = tensor(g, "dead2");
    Operator& out = tensor(g, "out", IoRole::Out);
    Operator& sep = tensor(g, "sep", IoRole::SeparateOut);
    Operator& lone = tensor(g, "lone");
    CompileGraph::link(x, a);
    CompileGraph::link(a, out);
    CompileGraph::link(a, dead1);
    CompileGraph::link(dead1, dead2);
    CompileGraph::link(a, sep);
    GraphDependencies maps(g);
    map_tensor_dependencies(g, Settings{}, maps);
    remove_unread_operators(g, Settings{}, maps);
    CHECK(names(g.order()) == Names{"x", "a", "out", "sep"});
    CHECK(g.readers(a) == std::vector<Operator*>{&out, &sep});  // the removed reader left a's list
    CHECK(g.readers(dead1).empty());
    (void)dead2;
    (void)lone;
}

TEST_CASE("an alias nobody reads (its readers were folded constants) is not folded in, and goes") {
    // x -> view (a reshape of x) whose only reader was a constant the constants' removal took
    CompileGraph g;
    Operator& x = tensor(g, "x", IoRole::In);
    Operator& view = tensor(g, "view", IoRole::None, RefMode::ValueRef, true);
    view.set_alias_target(&x);
    Operator& out = tensor(g, "out", IoRole::Out);
    CompileGraph::link(x, view);
    CompileGraph::link(x, out);
    GraphDependencies maps(g);
    map_tensor_dependencies(g, Settings{}, maps);
    remove_unread_operators(g, Settings{}, maps);
    CHECK(names(g.order()) == Names{"x", "out"});
    CHECK(g.readers(x) == std::vector<Operator*>{&out});
}

TEST_CASE("a long chain nobody reads goes in one call") {
    CompileGraph g;
    Operator* prev = &tensor(g, "op0");
    for (int i = 1; i < 20000; ++i) {
        Operator& next = tensor(g, "op" + std::to_string(i));
        CompileGraph::link(*prev, next);
        prev = &next;
    }
    GraphDependencies maps(g);
    map_tensor_dependencies(g, Settings{}, maps);
    remove_unread_operators(g, Settings{}, maps);
    CHECK(g.size() == 0);
}

TEST_CASE("constants take the role const; aliases and run-time tensors keep theirs") {
    CompileGraph g;
    Operator& w = constant(g, "w");
    Operator& view = tensor(g, "view", IoRole::None, RefMode::ShapeValueRef, true);
    view.set_alias_target(&w);
    Operator& x = tensor(g, "x", IoRole::In);
    Operator& folded_out = tensor(g, "folded_out", IoRole::Out, RefMode::NoRef, true);
    CHECK(names(const_operators(g)) == Names{"w", "folded_out"});
    mark_constants(g, Settings{});
    CHECK(w.io_type() == "const");
    CHECK(folded_out.io_type() == "const");
    CHECK(view.io_type_.text() == "");  // its own role is untouched; it reads the constant's
    CHECK(x.io_type() == "in");
}

TEST_CASE("the element size must be the fp16 size") {
    struct Case {
        std::optional<long long> size;
        const char* text;
        bool ok;
    };
    for (const Case& c : {Case{2, "2", true}, Case{4, "4", false}, Case{std::nullopt, "2.0", false},
                          Case{std::nullopt, "True", false}}) {
        CAPTURE(c.text);
        Settings s;
        s.float_size = c.size;
        s.float_size_text = c.text;
        if (c.ok) CHECK_NOTHROW(check_element_size(s));
        else
            CHECK_FAILS_WITH(check_element_size(s), ErrorKind::Assertion,
                             std::string("[ERROR] Config.FLOAT_SIZE must be 2, the fp16 size tensors are planned in, not ") +
                                 c.text);
    }
}

TEST_CASE("roles: inputs and outputs by name, an input named as output too stays an input") {
    CompileGraph g;
    Operator& x = tensor(g, "x");
    Operator& y = tensor(g, "y");
    Operator& both = tensor(g, "both");
    Operator& mid = tensor(g, "mid");
    Operator& w = constant(g, "w");
    w.io_type_ = IoRole::Const;
    Settings s;
    s.input_names = {"x", "both"};
    s.output_names = {"y", "both", "absent"};
    assign_io_roles(g, s);
    CHECK(x.io_type() == "in");
    CHECK(both.io_type() == "in");
    CHECK(y.io_type() == "out");
    CHECK(mid.io_type() == "");
    CHECK(w.io_type() == "const");

    // the first of each name, in the order of the names
    Operator& y2 = tensor(g, "y");
    CHECK(first_of_each_name({&y, &x, &y2}, {"x", "y"}, "input") == OperatorList{&x, &y});
    // a name listed again takes the next operator of that name, the first once they are taken
    CHECK(first_of_each_name({&y, &x, &y2}, {"y", "x", "y", "y"}, "output") == OperatorList{&y, &x, &y2, &y});
    const NameCounts times_named({"y", "x", "y"});
    CHECK(times_named("y") == 2);
    CHECK(times_named("x") == 1);
    CHECK(times_named("z") == 0);
    CHECK_FAILS_WITH(first_of_each_name({&x}, {"x", "z"}, "output copy"), ErrorKind::Index,
                     "[ERROR] no output copy operator named z");
}

TEST_CASE("roles of handed-over operators: inputs, then the outputs' role, which wins for an operator in both") {
    struct Case {
        IoRole output_role;
        const char* out_text;
    };
    for (const Case& c : {Case{IoRole::Out, "out"}, Case{IoRole::SeparateOut, "separate_out"}}) {
        CAPTURE(c.out_text);
        CompileGraph g;
        Operator& x = tensor(g, "x");
        Operator& y = tensor(g, "y");
        Operator& both = tensor(g, "both");
        Operator& mid = tensor(g, "mid");
        mid.io_type_ = IoRole::Const;
        assign_io_roles(OperatorList{&x, &both}, OperatorList{&y, &both}, c.output_role);
        CHECK(x.io_type() == "in");
        CHECK(y.io_type() == c.out_text);
        CHECK(both.io_type() == c.out_text);
        CHECK(mid.io_type() == "const");
    }
}

namespace {

// An operator whose hooks log their calls; one may refuse its weights.
struct HookedOp : Operator {
    HookedOp(std::string name, std::vector<std::string>* log, bool refuses = false)
        : Operator(std::move(name)), log_(log), refuses_(refuses) {}
    void update_weights() override {
        log_->push_back("weights " + name_);
        if (refuses_) npu::fail_value("[ERROR] weights of an unknown layout");
    }
    void drop_request_values() override { log_->push_back("request " + name_); }
    void drop_layout_values(bool laid_too) override {
        log_->push_back((laid_too ? "all values " : "source values ") + name_);
    }
    void acquire_tmp_size() override {
        log_->push_back("scratch " + name_);
        tmp_size = 32;
    }
    void acquire_cache_size() override {
        log_->push_back("cache " + name_);
        cache_size = 64;
    }
    std::vector<std::string>* log_;
    bool refuses_;
};

struct RecordingNote : FailureNote {
    std::vector<std::string> at;
    void failed_at(Operator& op) override {
        try {
            throw;
        } catch (const npu::Error& e) {
            at.push_back(op.name_ + ": " + e.what());
        }
    }
};

}  // namespace

TEST_CASE("operators prepare themselves through their hooks, in order; a failure is noted at its operator") {
    std::vector<std::string> log;
    CompileGraph g;
    g.make<HookedOp>("a", &log);
    g.make<HookedOp>("b", &log);
    size_scratch(g, Settings{});
    size_caches(g, Settings{});
    lay_out_weights(g, Settings{});
    CHECK(log == Names{"scratch a", "scratch b", "cache a", "cache b", "weights a", "weights b"});
    for (Operator* op : g.order()) {
        CHECK(op->tmp_size == 32);
        CHECK(op->cache_size == 64);
    }

    log.clear();
    g.make<HookedOp>("bad", &log, true);
    g.make<HookedOp>("after", &log);
    RecordingNote note;
    CHECK_FAILS_WITH(lay_out_weights(g, Settings{}, &note), ErrorKind::Value, "[ERROR] weights of an unknown layout");
    CHECK(note.at == Names{"bad: [ERROR] weights of an unknown layout"});
    CHECK(log == Names{"weights a", "weights b", "weights bad"});  // nothing after the failure ran
    // without a note the failure goes out all the same
    CHECK_FAILS_WITH(lay_out_weights(g, Settings{}), ErrorKind::Value, "[ERROR] weights of an unknown layout");
}

TEST_CASE("laying weights out lets a weight's values go once its last reader in the order laid it out") {
    struct Case {
        LayoutRelease release;
        const char* let_go;  // what the weight `w` is told after `b`, its last reader
    };
    for (const Case& c : {Case{LayoutRelease::Nothing, nullptr}, Case{LayoutRelease::SourceValues, "source values w"},
                          Case{LayoutRelease::FloatValues, "all values w"}}) {
        CAPTURE(static_cast<int>(c.release));
        std::vector<std::string> log;
        CompileGraph g;
        Operator& w = g.make<HookedOp>("w", &log);
        Operator& v = g.make<HookedOp>("v", &log);
        Operator& a = g.make<HookedOp>("a", &log);
        g.make<HookedOp>("mid", &log);
        Operator& b = g.make<HookedOp>("b", &log);
        Operator& late = g.make<HookedOp>("late", &log);
        CompileGraph::link(w, a);
        CompileGraph::link(w, b);
        CompileGraph::link(w, b);  // read twice by one reader: let go once
        // `v` is read by `late` and by `outside`, which is out of the order: its values stay
        Operator& outside = g.make<HookedOp>("outside", &log);
        CompileGraph::link(v, late);
        CompileGraph::link(v, outside);
        g.remove(outside);
        lay_out_weights(g, Settings{}, nullptr, c.release);
        Names expected;
        for (const char* op : {"w", "v", "a", "mid", "b", "late"}) {
            expected.push_back(std::string("weights ") + op);
            if (!c.let_go) continue;
            expected.push_back(std::string("request ") + op);
            if (std::string(op) == "b") expected.push_back(c.let_go);
        }
        CHECK(log == expected);
    }
}

TEST_CASE("a weight read through a chain of views keeps its values until the chain's last reader laid it out") {
    // w -> v1 -> v2 -> v3, each a view of the one before (its value w's), read by `early`
    // directly and by `late` through the chain; `u`'s chain ends in a reader out of the order
    std::vector<std::string> log;
    CompileGraph g;
    Operator& w = g.make<HookedOp>("w", &log);
    Operator& u = g.make<HookedOp>("u", &log);
    Operator& early = g.make<HookedOp>("early", &log);
    std::vector<Operator*> views;
    for (Operator* from : {&w, &u}) {
        Operator* at = from;
        for (const char* n : {"1", "2", "3"}) {
            Operator& view = g.make<HookedOp>(from->name_ + n, &log);
            view.ref_mode = RefMode::ValueRef;
            view.set_alias_target(at);
            CompileGraph::link(*at, view);
            at = &view;
        }
        views.push_back(at);
    }
    Operator& late = g.make<HookedOp>("late", &log);
    Operator& outside = g.make<HookedOp>("outside", &log);
    CompileGraph::link(w, early);
    CompileGraph::link(*views[0], late);
    CompileGraph::link(u, early);
    CompileGraph::link(*views[1], outside);
    g.remove(outside);
    lay_out_weights(g, Settings{}, nullptr, LayoutRelease::SourceValues);
    const auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
    const auto let_go = [&](const std::string& op) { return at("source values " + op) < static_cast<long>(log.size()); };
    // `late`, the last reader through the chain, lets the view it reads go; nothing of w's
    // chain goes before `late` laid it out (not w at `early`, its last direct reader), and
    // nothing of `u`'s chain, read out of the order
    CHECK(let_go("w3"));
    for (const char* op : {"w", "w1", "w2", "w3"}) {
        CAPTURE(op);
        if (let_go(op)) CHECK(at(std::string("source values ") + op) > at("weights late"));
    }
    for (const char* op : {"u", "u1", "u2", "u3"}) CHECK_FALSE(let_go(op));
}

TEST_CASE("a setting's weight name is refused unless a look-up of the weights' settings asked about it") {
    CompileGraph g;
    tensor(g, "x", IoRole::In);
    auto context = std::make_shared<npu::lower::CompileContext>();
    context->weights.named = {{"PRUNE_OPS_RATIO", {"conv/w"}}, {"EXCLUDE_COMPRESS_OPS", {"fc_filter"}}};
    const npu::lower::WeightSettings& w = context->weights;
    g.set_context(context);
    w.policy_of("fc_filter");
    CHECK_FAILS_WITH(check_named_weights(g), ErrorKind::Assertion,
                     "[ERROR] PRUNE_OPS_RATIO names no weight of the compile: \"conv/w\"; the compile's weights are "
                     "\"fc_filter\"");
    w.policy_of("conv/w");
    w.policy_of("conv/w");  // each name is listed once
    CHECK_NOTHROW(check_named_weights(g));
    CHECK(w.looked_up->seen() == Names{"fc_filter", "conv/w"});
}

TEST_CASE("a name no operator has is refused listing the operators, a dozen at most") {
    CompileGraph g;
    for (int i = 0; i < 14; ++i) tensor(g, "op" + std::to_string(i));
    CHECK_NOTHROW(check_named_operators(g, "DEBUG_TIME_OPS", Names{"op3", "op13"}));
    CHECK_FAILS_WITH(check_named_operators(g, "DEBUG_TIME_OPS", Names{"op3", "op\"x"}), ErrorKind::Assertion,
                     "[ERROR] DEBUG_TIME_OPS names no operator of the compile: \"op\\x22x\"; the compile's operators "
                     "are \"op0\", \"op1\", \"op2\", \"op3\", \"op4\", \"op5\", \"op6\", \"op7\", \"op8\", \"op9\", "
                     "\"op10\", \"op11\", ... (14 in all)");
}
