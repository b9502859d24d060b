// The value rules of the IR operator, which every front end's value fields follow: a new
// value sizes its tensor by its element count, a new hardware form unless it is empty or
// None; a hardware form lands on the operator that owns the value (an alias's target), a
// value is written by its owner alone (a view cannot write its root's).
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ir/compile_graph.hpp"
#include "test_support.hpp"
#include "ir/layout_writes.hpp"
#include "ir/value_releases.hpp"
#include "ir/value_writes.hpp"

using namespace npu;

TEST_CASE("the size follows a new value, and a new hardware form unless it is empty or None") {
    struct Case {
        std::optional<int64_t> hard_count;
        int64_t size;
    };
    for (const Case& c : {Case{std::nullopt, 24}, Case{int64_t{0}, 24}, Case{int64_t{5}, 10}, Case{int64_t{1}, 2}}) {
        ir::Operator op("w");
        op.value_sized(12);
        CHECK(op.size() == 24);
        op.hard_form_sized(c.hard_count);
        CHECK(op.size() == c.size);
    }
    ir::Operator op("w");
    CHECK_FAILS_WITH(op.value_sized(int64_t{1} << 62), ErrorKind::Overflow, "");
}

TEST_CASE("the value rules size the value's owner: an alias's target in the modes that forward the value") {
    struct Case {
        ir::RefMode mode;
        bool target_sized;
    };
    for (const Case& c : {Case{ir::RefMode::ValueRef, true}, Case{ir::RefMode::ShapeValueRef, true},
                          Case{ir::RefMode::OptiValueRef, false}, Case{ir::RefMode::NoRef, false}}) {
        ir::CompileGraph g;
        ir::Operator& target = g.make<ir::Operator>("target");
        ir::Operator& alias = g.make<ir::Operator>("alias");
        alias.ref_mode = c.mode;
        g.add_alias(alias, target);
        alias.value_sized(4);
        alias.hard_form_sized(int64_t{6});
        CHECK(target.size_ == (c.target_sized ? 12 : 0));
        CHECK(alias.size_ == (c.target_sized ? 0 : 12));
    }
}

// ---- the typed value fields (ir/value_state.hpp) under the value rules

namespace {
std::vector<uint16_t> codes_of(const ir::ValueSlot& slot) {
    REQUIRE(slot.get());
    const auto* codes = slot->as<uint16_t>();
    REQUIRE(codes);
    return std::vector<uint16_t>(codes->begin(), codes->end());
}
}  // namespace

TEST_CASE("a new value leaves its fp16 codes, each through binary32, for the first read of the hardware form") {
    ir::Operator op("c");
    // 1 + 2^-11 + 2^-40 rounds up to half precision directly, but is a tie (kept even) once in binary32
    const double tie_after_float = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
    ir::write_value(op, ir::Bulk(std::vector<double>{1.0, -0.0, 0.1, 65520.0, tie_after_float, -2.5}, {2, 3}));
    CHECK(op.size() == 12);
    CHECK(op.value_state.hard.is_none());
    CHECK(op.value_state.hard_source->as<double>()->data() == op.value_slot()->as<double>()->data());
    CHECK(codes_of(op.hard_slot()) == std::vector<uint16_t>{0x3C00, 0x8000, 0x2E66, 0x7C00, 0x3C00, 0xC100});
    CHECK(op.hard_slot()->dims() == ir::Bulk::Dims{2, 3});
    CHECK(op.value_state.hard_source.is_none());
    CHECK(op.values() == std::vector<double>{1.0, -0.0, 0.1, 65520.0, tie_after_float, -2.5});

    // float32 elements are encoded as they are; NaN stays NaN
    ir::write_value(op, ir::Bulk(std::vector<float>{std::nanf(""), 2.0f}));
    CHECK(op.size() == 4);
    const std::vector<uint16_t> codes = codes_of(op.hard_slot());
    CHECK(((codes[0] & 0x7C00) == 0x7C00 && (codes[0] & 0x03FF) != 0));
    CHECK(codes[1] == 0x4000);

    // a None value drops the hardware form and sizes nothing
    ir::write_value(op, std::nullopt);
    CHECK(op.value_slot().is_none());
    CHECK(op.hard_slot().is_none());
    CHECK(!op.has_value());
    CHECK(op.size() == 4);
}

TEST_CASE("a new hardware form sizes the tensor unless it is empty or None; the own form sizes nothing") {
    ir::Operator op("w");
    ir::write_value(op, ir::Bulk(std::vector<float>(6, 1.0f)));
    op.assign_hard_value(ir::Bulk(std::vector<uint16_t>{}));
    CHECK(op.size() == 12);
    CHECK(op.hard_slot()->empty());  // the waiting codes do not come back over the new form
    op.assign_hard_value(std::nullopt);
    CHECK((op.size() == 12 && op.hard_slot().is_none()));
    op.assign_hard_value(ir::Bulk(std::vector<int32_t>{1, 2, 3}));
    CHECK(op.size() == 6);
    op.set_own_hard(ir::Bulk(std::vector<uint16_t>(9, 0)));
    CHECK((op.size() == 6 && op.hard_slot().count() == 9));
}

TEST_CASE("the value fields of an alias reach its target's in the modes that forward the value") {
    ir::CompileGraph g;
    ir::Operator& target = g.make<ir::Operator>("target");
    ir::Operator& alias = g.make<ir::Operator>("alias");
    alias.ref_mode = ir::RefMode::ValueRef;
    g.add_alias(alias, target);
    ir::write_values(target, {3.0, 4.0});
    CHECK((alias.values() == std::vector<double>{3.0, 4.0} && alias.size() == 4));
    CHECK(alias.value_state.value().is_none());
    CHECK(codes_of(alias.hard_slot()) == std::vector<uint16_t>{0x4200, 0x4400});
    CHECK(target.value_state.hard.get() == alias.hard_slot().get());
    alias.ref_mode = ir::RefMode::OptiValueRef;  // its own value from now on
    CHECK(!alias.has_value());
}

TEST_CASE("a view cannot write its root's values; an operator with a value of its own writes only its own") {
    struct Case {
        const char* chain;
        ir::RefMode first, second;  // the modes of the view of the root and of the view of that view
        bool writes_own;            // whether the outer view keeps a value of its own
    };
    using M = ir::RefMode;
    const Case cases[] = {
        {"a Reshape of the root", M::ValueRef, M::NoRef, false},
        {"an Identity of the root", M::ShapeValueRef, M::NoRef, false},
        {"a Reshape of an Identity of the root", M::ShapeValueRef, M::ValueRef, false},
        {"a copy that is a view where it can be", M::OptiValueRef, M::NoRef, true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.chain);
        ir::CompileGraph g;
        ir::Operator& root = g.make<ir::Operator>("root");
        ir::write_value(root, ir::Bulk(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}, {2, 2}));
        const ir::Bulk* before = root.value_slot().get();
        const std::vector<uint16_t> codes = codes_of(root.hard_slot());
        ir::Operator& first = g.make<ir::Operator>("first");
        first.ref_mode = c.first;
        g.add_alias(first, root);
        ir::Operator* view = &first;
        if (c.second != M::NoRef) {
            view = &g.make<ir::Operator>("second");
            view->ref_mode = c.second;
            g.add_alias(*view, first);
        }
        if (c.writes_own) {
            ir::write_values(*view, {9.0, 9.0});
            CHECK(view->values() == std::vector<double>{9.0, 9.0});
        } else {
            CHECK(view->values() == std::vector<double>{1.0, 2.0, 3.0, 4.0});
            CHECK_FAILS_WITH(ir::write_values(*view, {9.0, 9.0}), ErrorKind::Assertion,
                             "[BUG] " + view->name_ + " is a view of root's values");
            CHECK_FAILS_WITH(ir::write_value(*view, std::nullopt), ErrorKind::Assertion, "is a view of root's values");
        }
        // the root keeps its buffer, its dimensions, its codes and its size
        CHECK(root.value_slot().get() == before);
        CHECK(root.value_slot()->dims() == ir::Bulk::Dims{2, 2});
        CHECK(codes_of(root.hard_slot()) == codes);
        CHECK(root.size_ == 8);
    }
}

TEST_CASE("a buffer is shared by its copies and reshapes; dims that do not give its count are refused") {
    const ir::Bulk a(std::vector<int64_t>{1, 2, 3, 4, 5, 6});
    const ir::Bulk b = a;
    const ir::Bulk c = a.reshaped({3, 2});
    CHECK(b.as<int64_t>()->data() == a.as<int64_t>()->data());
    CHECK(c.as<int64_t>()->data() == a.as<int64_t>()->data());
    CHECK((a.dims() == ir::Bulk::Dims{6} && c.dims() == ir::Bulk::Dims{3, 2}));
    CHECK(c.doubles() == std::vector<double>{1, 2, 3, 4, 5, 6});
    CHECK_FAILS_WITH(a.reshaped({4, 2}), ErrorKind::Value, "do not give its element count");
    CHECK_FAILS_WITH(a.reshaped({-2, -3}), ErrorKind::Value, "negative");
    CHECK(ir::Bulk(std::vector<double>{}, {0, 4}).empty());
}

TEST_CASE("a field's host view lasts until the field is assigned again; a view alone is a value without numbers") {
    ir::Operator op("v");
    auto view = std::make_shared<int>(7);
    ir::write_value(op, ir::Bulk(std::vector<double>{1.0}), view);
    CHECK(op.value_slot().view() == view);
    op.value_state.value().keep_view(nullptr);
    CHECK(!op.value_slot().view());
    op.value_state.value().keep_view(view);
    ir::write_values(op, {2.0});
    CHECK(!op.value_slot().view());
    CHECK(view.use_count() == 1);  // nothing holds the old view

    ir::ValueSlot none;
    none.keep_view(view);  // no buffer to see: nothing kept
    CHECK(none.is_none());

    ir::write_value(op, std::nullopt, view);
    CHECK((op.has_value() && !op.value_slot().get()));
    CHECK_FAILS_WITH(op.values(), ErrorKind::Type, "holds no numbers");
}

TEST_CASE("a field copied from another shares its buffer and view; the weights' fields are None until written") {
    ir::ValueState s;
    const ir::ValueState& read = s;
    CHECK((read.unlaid().is_none() && read.laid().is_none() && read.ro_value().is_none() &&
           read.ro_hard_value().is_none()));
    auto view = std::make_shared<int>(1);
    ir::write_value_field(s, ir::ValueSlot(ir::Bulk(std::vector<float>{1.0f}), view));
    s.unlaid() = s.value();
    CHECK((s.unlaid().same(s.value()) && s.unlaid().view() == view));
    ir::write_value_field(s, ir::Bulk(std::vector<float>{2.0f}));
    CHECK(s.unlaid()->doubles() == std::vector<double>{1.0});
    CHECK((s.unlaid().view() == view && !s.value().view()));
}

TEST_CASE("every value field is walked once, the weights' fields once made; holders count the copies") {
    ir::ValueState s;
    const ir::ValueState& read = s;
    std::vector<const ir::ValueSlot*> walked;
    const auto walk = [&](const ir::ValueSlot& f) { walked.push_back(&f); };
    read.for_each_slot(walk);
    CHECK(walked == std::vector<const ir::ValueSlot*>{&read.value(), &s.hard, &s.hard_source});
    walked.clear();
    s.ro_value();  // makes the weights' fields
    read.for_each_slot(walk);
    CHECK(walked == std::vector<const ir::ValueSlot*>{&read.value(), &s.hard, &s.hard_source, &read.laid(),
                                                      &read.unlaid(), &read.ro_value(), &read.ro_hard_value()});

    CHECK(s.value().holders() == 0);
    ir::write_value_field(s, ir::ValueSlot(ir::Bulk(std::vector<float>{1.0f}), std::make_shared<int>(1)));
    CHECK(s.value().holders() == 1);
    s.hard_source = s.value();
    ir::ValueSlot elsewhere = s.value();  // a field of another owner
    CHECK((s.value().holders() == 3 && elsewhere.holders() == 3));
    elsewhere.reset();
    CHECK(s.hard_source.holders() == 2);
}

TEST_CASE("a layout's values stand for the value and leave the model's buffer as it was; a new value or a release drops them") {
    ir::ValueState s;
    ir::write_value_field(s, ir::Bulk(std::vector<double>{1, 2, 3}));
    s.unlaid() = s.value();
    const ir::ValueSlot model = s.value();  // a reader that kept the model's values
    s.lay_out(ir::LayoutWriteKey{}, ir::Bulk(std::vector<double>{9, 8}));
    CHECK(s.value()->doubles() == std::vector<double>{9, 8});
    CHECK(s.value().same(s.laid()));
    // the model's buffer is unchanged, and the state holds it through `unlaid` alone now
    CHECK((model->doubles() == std::vector<double>{1, 2, 3} && s.unlaid()->doubles() == model->doubles()));
    CHECK(model.holders() == 2);

    s.lay_out(ir::LayoutWriteKey{}, ir::Bulk());  // a bias emptied into a filter's stream: no values, not None
    CHECK((!s.value().is_none() && s.value()->empty()));
    s.lay_out(ir::LayoutWriteKey{}, ir::ValueSlot());  // the codes alone
    CHECK(s.value().is_none());

    ir::write_value_field(s, ir::Bulk(std::vector<double>{4}));
    CHECK((s.value()->doubles() == std::vector<double>{4} && s.laid().is_none()));
    s.lay_out(ir::LayoutWriteKey{}, ir::Bulk(std::vector<double>{5}));
    s.release_value(ir::ValueReleaseKey{});
    CHECK((s.value().is_none() && s.laid().is_none()));
    CHECK(s.unlaid()->doubles() == std::vector<double>{1, 2, 3});  // a release lets the value go alone
}

TEST_CASE("dropping a field's view keeps its buffer, and leaves every field that shares it as it was") {
    auto view = std::make_shared<int>(3);
    ir::ValueSlot a(ir::Bulk(std::vector<double>{1.0, 2.0}), view);
    ir::ValueSlot shared = a;
    ir::ValueSlot alone(std::nullopt, view);  // a host object without numbers
    a.drop_view();
    CHECK((!a.view() && a->doubles() == std::vector<double>{1.0, 2.0} && !a.same(shared)));
    CHECK(shared.view() == view);
    alone.drop_view();
    CHECK(alone.is_none());
    shared.drop_view();
    CHECK(view.use_count() == 1);  // no field holds it any more
    ir::ValueSlot none;
    none.drop_view();
    CHECK(none.is_none());
}

TEST_CASE("elements held once are held alone until a copy shares them; adopted elements never are") {
    // a last reader gives the pages of elements held alone back as it reads them: only
    // elements that nothing else reaches may go so
    std::vector<uint16_t> elements{1, 2, 3};
    const ir::Values<uint16_t> own(elements);
    CHECK(own.held_alone());
    ir::Values<uint16_t> once = ir::Values<uint16_t>::shared(elements);
    CHECK(once.held_alone());
    {
        const ir::Values<uint16_t> copy = once;  // a second holder: the elements are shared
        CHECK(copy.data() == once.data());
        CHECK_FALSE(once.held_alone());
        CHECK_FALSE(copy.held_alone());
    }
    CHECK(once.held_alone());
    const ir::Values<uint16_t> moved = std::move(once);
    CHECK(moved.held_alone());
    CHECK((moved.size() == 3 && moved[2] == 3));

    // elements another object owns (a host object, a content) are not the value's to let go,
    // however few values adopt them
    auto owner = std::make_shared<const std::vector<uint16_t>>(elements);
    const ir::Values<uint16_t> adopted(owner, owner->data(), owner->size());
    owner.reset();
    CHECK_FALSE(adopted.held_alone());

    // a buffer of a field is held once: the field and every copy of it share the elements
    ir::ValueSlot slot{ir::Bulk(elements)};
    CHECK(slot->as<uint16_t>()->held_alone());
    const std::optional<ir::Bulk> taken = slot.bulk_copy();
    CHECK_FALSE(taken->as<uint16_t>()->held_alone());
    slot.reset();
    CHECK(taken->as<uint16_t>()->held_alone());
}
