// The owners the reference forwarding keeps (value, size, shape, role): after any change of
// reference modes and alias targets, by the operators themselves or through the compile
// graph's chains, each answer equals a walk of the alias targets made afresh.
#include <array>
#include <cstdint>
#include <unordered_map>
#include <memory>
#include <string>
#include <vector>

#include "ir/compile_graph.hpp"
#include "ir/operator.hpp"
#include "test_support.hpp"

using namespace npu::ir;

namespace {

// The walk the forwarding's rules describe, keeping nothing: from `op`, the first operator
// that keeps the field; null where an operator passed names no target.
template <class Keeps>
Operator* walked(Operator& op, Keeps keeps) {
    Operator* at = &op;
    for (size_t hops = 0; at && !keeps(*at); ++hops) {
        if (hops > 100000) FAIL("a cycle from " << op.name_);  // the edits below never make one
        at = at->alias_target();
    }
    return at;
}
Operator* walked_value(Operator& op) {
    return walked(op, [](const Operator& o) { return o.ref_mode == RefMode::NoRef || o.ref_mode == RefMode::OptiValueRef; });
}
Operator* walked_shape(Operator& op) {
    return walked(op, [](const Operator& o) { return o.ref_mode != RefMode::ShapeValueRef; });
}
Operator* walked_role(Operator& op) {
    return walked(op, [](const Operator& o) { return o.ref_mode == RefMode::NoRef; });
}

// Each question of `op` answers as the fresh walk does, or fails where that finds no owner.
void check_answers(Operator& op) {
    CAPTURE(op.name_);
    if (Operator* owner = walked_value(op)) {
        CHECK(&op.value_owner() == owner);
        CHECK(&op.size_owner() == owner);
        CHECK(op.size() == owner->size_);
    } else {
        CHECK_FAILS_WITH(op.value_owner(), npu::ErrorKind::Attribute, "but the reference tracker names no target");
    }
    if (Operator* owner = walked_shape(op)) {
        CHECK(&op.shape_owner() == owner);
        CHECK(op.shape() == owner->shape_);
    } else {
        CHECK_FAILS_WITH(op.shape_owner(), npu::ErrorKind::Attribute, "aliases another operator's shape");
    }
    if (Operator* owner = walked_role(op)) {
        CHECK(&op.role_owner() == owner);
        CHECK(op.io_type() == owner->io_type_.text());
    } else {
        CHECK_FAILS_WITH(op.role_owner(), npu::ErrorKind::Attribute, "aliases another operator's role");
    }
}

Operator* walked_kind(Operator& op, size_t kind) {
    return kind == 0 ? walked_value(op) : kind == 1 ? walked_shape(op) : walked_role(op);
}

// The owner a question answers: `want`, or a failure where there is none.
template <class Ask>
void check_owner(Operator* want, Ask ask) {
    if (want) CHECK(&ask() == want);
    else CHECK_FAILS_WITH(ask(), npu::ErrorKind::Attribute, "but the reference tracker names no target");
}

constexpr RefMode MODES[] = {RefMode::NoRef, RefMode::ShapeValueRef, RefMode::ValueRef, RefMode::OptiValueRef};

// An operator that marks its fields with its index, so an answer names whose it read.
Operator& numbered(CompileGraph& g, int k) {
    Operator& op = g.make<Operator>("op" + std::to_string(k));
    op.shape_ = Shape{k + 1};
    op.size_ = 2 * k;
    op.io_type_ = k % 3 == 0 ? "in" : k % 3 == 1 ? "out" : "";
    return op;
}

}  // namespace

TEST_CASE("kept owners follow every change of modes and targets, in random edits") {
    // 60 operators; each round makes one edit, by an operator or through the graph, then
    // asks a few operators (which keeps their owners), and every tenth round checks every
    // operator against the fresh walk. An edit that would close a cycle is not made (the
    // graph refuses one); a replacement that closes one is undone by clearing a target.
    constexpr int N = 60, ROUNDS = 3000;
    for (uint64_t seed : {1u, 2u, 3u}) {
        CAPTURE(seed);
        Lcg rng(seed);
        CompileGraph g;
        std::vector<Operator*> ops;
        for (int k = 0; k < N; ++k) ops.push_back(&numbered(g, k));
        auto any = [&] { return ops[rng.next() % N]; };
        auto reaches = [](Operator* from, const Operator* to) {
            size_t hops = 0;
            for (Operator* at = from; at; at = at->alias_target())
                if (at == to || ++hops > N) return true;
            return false;
        };
        // a target for `op` that closes no cycle, or null
        auto target_for = [&](Operator* op) {
            Operator* t = any();
            return reaches(t, op) ? nullptr : t;
        };
        for (int round = 0; round < ROUNDS; ++round) {
            CAPTURE(round);
            Operator* op = any();
            switch (rng.next() % 7) {
                case 0:
                case 1: op->ref_mode = MODES[rng.next() % 4]; break;
                case 2:
                    if (Operator* t = target_for(op)) op->set_alias_target(t);
                    break;
                case 3: op->clear_alias_target(); break;
                case 4:  // a registration: the graph sets the target
                    if (Operator* t = target_for(op)) g.add_alias(*op, *t);
                    break;
                case 5:  // a replacement in every chain, its chain moving to the replacement
                    g.replace_alias(*any(), *op);
                    for (Operator* o : ops)
                        if (reaches(o->alias_target(), o)) o->clear_alias_target();
                    break;
                case 6:  // a chain given as a list, the first entry the target
                    if (Operator* t = target_for(op)) g.set_alias_chain(*op, {t, any(), any()});
                    break;
            }
            for (int q = 0; q < 3; ++q) {
                Operator* asked = any();
                if (walked_value(*asked)) (void)asked->value_owner();
                if (walked_role(*asked)) (void)asked->role_owner();
                if (walked_shape(*asked)) (void)asked->shape_owner();
            }
            if (round % 10 == 0)
                for (Operator* o : ops) check_answers(*o);
        }
        for (Operator* o : ops) check_answers(*o);
        // the chains let go and every target cleared: each operator keeps its own fields
        g.clear_chains();
        for (Operator* o : ops) o->clear_alias_target();
        for (Operator* o : ops) {
            o->ref_mode = RefMode::ShapeValueRef;
            CHECK_FAILS_WITH(o->shape_owner(), npu::ErrorKind::Attribute, "names no target");
            o->ref_mode = RefMode::NoRef;
            CHECK(&o->role_owner() == o);
        }
    }
}

TEST_CASE("a chain of 10,000 views: a change anywhere reaches every view behind it") {
    // v[k] aliases v[k - 1], v[0] the root; ValueRef and ShapeValueRef by turns. Every view
    // asks once (keeping its owners), then edits in the middle and at the root change whose
    // fields the views behind them read, and nothing before them.
    constexpr int N = 10000, MID = 6000;
    CompileGraph g;
    std::vector<Operator*> v;
    for (int k = 0; k < N; ++k) {
        v.push_back(&numbered(g, k));
        if (k == 0) continue;
        v[k]->ref_mode = k % 2 ? RefMode::ShapeValueRef : RefMode::ValueRef;
        g.add_alias(*v[k], *v[k - 1]);
    }
    // Every view against fresh walks: each view's answer is its own or, where it forwards,
    // its target's, found afresh here from the root up (targets come before their views).
    auto all_read = [&](const char* what) {
        CAPTURE(what);
        std::unordered_map<const Operator*, std::array<Operator*, 3>> fresh;
        auto answer = [&](Operator* op, size_t kind, bool keeps) -> Operator* {
            if (keeps) return op;
            Operator* target = op->alias_target();
            if (!target) return nullptr;
            auto known = fresh.find(target);
            return known != fresh.end() ? known->second[kind] : walked_kind(*target, kind);
        };
        auto fresh_of = [&](Operator* op) {
            fresh[op] = {answer(op, 0, op->ref_mode == RefMode::NoRef || op->ref_mode == RefMode::OptiValueRef),
                         answer(op, 1, op->ref_mode != RefMode::ShapeValueRef),
                         answer(op, 2, op->ref_mode == RefMode::NoRef)};
        };
        for (Operator* op : v) fresh_of(op);
        for (int k = N - 1; k >= 0; --k) {
            CAPTURE(k);
            const std::array<Operator*, 3>& want = fresh.at(v[k]);
            check_owner(want[0], [&]() -> Operator& { return v[k]->value_owner(); });
            check_owner(want[0], [&]() -> Operator& { return v[k]->size_owner(); });
            check_owner(want[1], [&]() -> Operator& { return v[k]->shape_owner(); });
            check_owner(want[2], [&]() -> Operator& { return v[k]->role_owner(); });
        }
    };
    all_read("as registered");
    CHECK(&v[N - 1]->role_owner() == v[0]);
    CHECK(&v[N - 1]->shape_owner() == v[N - 2]);

    v[MID]->ref_mode = RefMode::NoRef;  // the views behind it now read its role and value
    CHECK(&v[N - 1]->role_owner() == v[MID]);
    CHECK(&v[N - 1]->value_owner() == v[MID]);
    CHECK(&v[MID - 1]->role_owner() == v[0]);
    all_read("a root in the middle");

    v[MID]->ref_mode = RefMode::ShapeValueRef;  // and forwards again, its shape too
    Operator& other = numbered(g, N);
    g.add_alias(*v[MID], other);  // registered behind another root
    CHECK(&v[N - 1]->role_owner() == &other);
    CHECK(&v[MID + 1]->shape_owner() == &other);
    CHECK(&v[MID - 1]->role_owner() == v[0]);
    all_read("the middle behind another root");

    Operator& replacement = numbered(g, N + 1);  // a view of the other root
    replacement.ref_mode = RefMode::OptiValueRef;
    replacement.set_alias_target(&other);
    g.replace_alias(replacement, other);  // the middle's chain now names the view first
    CHECK(v[MID]->alias_target() == &replacement);
    CHECK(&v[N - 1]->value_owner() == &replacement);
    CHECK(&v[N - 1]->role_owner() == &other);
    all_read("a replacement under the middle");

    other.ref_mode = RefMode::ValueRef;  // the end of the chain aliases nothing: no role owner
    CHECK_FAILS_WITH(v[N - 1]->role_owner(), npu::ErrorKind::Attribute, "other");
    all_read("an end that names no target");
}

TEST_CASE("operators that go leave the lists of the targets they forward through") {
    // Operators built alone (no graph owns them) go in any order once their links are
    // cleared; a target outliving its aliases answers for the ones left.
    auto target = std::make_unique<Operator>("target");
    auto a = std::make_unique<Operator>("a");
    auto b = std::make_unique<Operator>("b");
    a->ref_mode = b->ref_mode = RefMode::ValueRef;
    a->set_alias_target(target.get());
    b->set_alias_target(target.get());
    CHECK(target->first_alias() == b.get());
    CHECK(b->next_alias() == a.get());
    CHECK(&a->value_owner() == target.get());
    CHECK(&b->value_owner() == target.get());
    b.reset();  // its target link goes with it
    CHECK(target->first_alias() == a.get());
    CHECK(a->next_alias() == nullptr);
    target->ref_mode = RefMode::ShapeValueRef;  // the change still reaches the one left
    CHECK_FAILS_WITH(a->value_owner(), npu::ErrorKind::Attribute, "target aliases another operator's value");
    a->clear_alias_target();
    CHECK(target->first_alias() == nullptr);
}
