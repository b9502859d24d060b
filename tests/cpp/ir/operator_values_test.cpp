// The value rules of the IR operator, which every front end's value fields follow: a new
// value sizes its tensor by its element count, a new hardware form unless it is empty or
// None, and either lands on the operator that owns the value (an alias's target).
#include <optional>

#include "ir/compile_graph.hpp"
#include "test_support.hpp"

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
