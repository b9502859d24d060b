// The operator factory's table: one row per operation type, the support notes with the
// engines' limits written in from the one table of limits, and the view column that alone
// makes a kind a view of its input's bytes.
#include <set>
#include <string>

#include "common/hardware_limits.hpp"
#include "graph_fixture.hpp"
#include "tensorflow/graphdef_layers/factory.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::ops;

TEST_CASE("each operation type has one row, and every note states its limits as numbers") {
    std::set<std::string> types;
    for (const OpTypeRow& row : op_type_rows()) {
        CAPTURE(row.type);
        // insert reports false in its second member when the type is already in the set, so a
        // repeated row fails here and the captured type names it.
        CHECK(types.insert(row.type).second);
        // A search backward from position 0 can match only at the start, so this demands the
        // prefix and not merely the text somewhere in the name.
        CHECK(std::string(row.op_class).rfind("Ops", 0) == 0);
        const std::string note = support_note(row);
        // A brace left in the finished note would mean a limit's placeholder was not replaced by
        // its number.
        CHECK(note.find('{') == std::string::npos);
        CHECK(note.find('}') == std::string::npos);
    }
    CHECK(types.count("Placeholder") == 1);
}

TEST_CASE("the convolution and pooling notes carry the engines' limits") {
    auto note_of = [](const std::string& type) {
        for (const OpTypeRow& row : op_type_rows())
            if (row.type == type) return support_note(row);
        // FAIL ends the test case, so the empty string after it only gives the lambda a value on
        // the remaining path.
        FAIL("no row for " << type);
        return std::string();
    };
    // The note words this bound as "less than", while the table holds the highest batch allowed,
    // hence the added one: a highest batch of 15 would be written as 16.
    const std::string batch = std::to_string(limits::high(limits::Limit::Batch) + 1);
    CHECK(note_of("Conv2D").find("Batch必须小于" + batch) != std::string::npos);
    CHECK(note_of("MatMul") == "第1个参数的Batch必须小于" + batch);
    CHECK(note_of("DepthwiseConv2dNative").find("H*W<=" + std::to_string(limits::high(limits::Limit::DepthwiseTaps))) !=
          std::string::npos);
    CHECK(note_of("MaxPool").find("1-" + std::to_string(limits::high(limits::Limit::PoolSide))) != std::string::npos);
}

TEST_CASE("a kind becomes a view only by its row's view form, in that form's reference mode") {
    struct Case {
        const char* type;
        ir::RefMode mode;
    };
    const Case cases[] = {{"Identity", ir::RefMode::ShapeValueRef}, {"Reshape", ir::RefMode::ValueRef},
                          {"Squeeze", ir::RefMode::ValueRef},        {"ExpandDims", ir::RefMode::ValueRef},
                          {"Slice", ir::RefMode::OptiValueRef},     {"StridedSlice", ir::RefMode::OptiValueRef},
                          {"Split", ir::RefMode::OptiValueRef},     {"SubSplit", ir::RefMode::OptiValueRef},
                          {"Transpose", ir::RefMode::OptiValueRef}};
    for (const Case& c : cases) {
        CAPTURE(c.type);
        tf_test::Graph g;
        ir::Operator& x = g.tensor("x", {4, 8}, 0x40);
        ir::Operator& view = g.tensor("v", {8}, -1);
        // view_by_kind picks the form by the operator's type, so the type must be set before the
        // call.
        view.type_ = c.type;
        // With fp16 elements a row of x takes 8 * 2 = 16 bytes, so this offset is the start of its
        // second row.
        view_by_kind(view, x, 16);
        CHECK(g.chains.alias_chain(view) == std::vector<ir::Operator*>{&x});
        CHECK(view.ref_mode == c.mode);
        CHECK(view.ref_addr_offset == 16);
    }
    // every row of a form has a case above, and no other kind is a view
    size_t views = 0;
    // The comparison binds tighter than the addition, so each row adds 1 when it has a view form
    // and 0 when it is a copy. An equal count then rules out a view kind that lacks a case.
    for (const OpTypeRow& row : op_type_rows()) views += row.view != ViewForm::Copy;
    CHECK(views == std::size(cases));
    CHECK(std::string(view_form_name(op_type_row("Reshape")->view)) == "whole");
    CHECK(op_type_row("NoSuchKind") == nullptr);
}

TEST_CASE("a kind the table makes a copy, or no kind of the table, is no view: the compiler's fault") {
    for (const char* type : {"Conv2D", "ConcatV2", "Copy", "NoSuchKind"}) {
        CAPTURE(type);
        tf_test::Graph g;
        ir::Operator& x = g.tensor("x", {8}, 0x40);
        ir::Operator& op = g.tensor("op", {8}, -1);
        op.type_ = type;
        CHECK_FAILS_WITH(view_by_kind(op, x), ErrorKind::Assertion, "[BUG] op ");
        // The refusal must come before anything is registered, so the operator is left without an
        // alias.
        CHECK_FALSE(g.chains.is_alias(op));
    }
}
