// The arithmetic fold over typed values: PyTorch's type promotion (torch.promote_types's
// table, torch.result_type's zero-dimensional rule) and the results of torch.add, sub, mul
// and div on the same data, recorded from PyTorch 2.x: integer wrap-around, uint8 with int8,
// true division, bools, float16 rounding, broadcasting; then the fold on a hand-built graph.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/typed_folds.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::torch_ops;
using graph_test::Graph;
using ir::ElementType;
using E = ElementType;

namespace {

// The order of both the rows and the columns of PROMOTED. A type added here needs a row and a
// column there, and the bound of 9 in the loops that walk them.
constexpr E ORDER[] = {E::Bool, E::UInt8, E::Int8, E::Int16, E::Int32, E::Int64, E::Float16, E::Float32, E::Float64};

// torch.promote_types(ORDER[row], ORDER[column]).
const char* const PROMOTED[9][9] = {
    {"bool", "uint8", "int8", "int16", "int32", "int64", "float16", "float32", "float64"},
    {"uint8", "uint8", "int16", "int16", "int32", "int64", "float16", "float32", "float64"},
    {"int8", "int16", "int8", "int16", "int32", "int64", "float16", "float32", "float64"},
    {"int16", "int16", "int16", "int16", "int32", "int64", "float16", "float32", "float64"},
    {"int32", "int32", "int32", "int32", "int32", "int64", "float16", "float32", "float64"},
    {"int64", "int64", "int64", "int64", "int64", "int64", "float16", "float32", "float64"},
    {"float16", "float16", "float16", "float16", "float16", "float16", "float16", "float32", "float64"},
    {"float32", "float32", "float32", "float32", "float32", "float32", "float32", "float32", "float64"},
    {"float64", "float64", "float64", "float64", "float64", "float64", "float64", "float64", "float64"},
};

// A value of `type` held in `Storage`.
template <class Storage>
ir::Bulk typed(std::vector<Storage> v, E type) {
    // The storage type and the element type are chosen separately: the cases below hold Int8
    // values in double and in int32_t, and Bool values in double and in uint8_t.
    return ir::Bulk(std::move(v)).typed(type);
}

std::vector<double> doubles(const ir::Bulk& b) { return b.doubles(); }

}  // namespace

TEST_CASE("element types promote as torch.promote_types does") {
    // All 81 pairs are tried, so each mixed pair is checked in both orders.
    for (size_t i = 0; i < 9; ++i)
        for (size_t j = 0; j < 9; ++j) {
            CAPTURE(ir::element_type_name(ORDER[i]));
            CAPTURE(ir::element_type_name(ORDER[j]));
            // The std::string makes this a comparison of characters; two plain C strings would be
            // compared by address.
            CHECK(std::string(ir::element_type_name(fold::promote_types(ORDER[i], ORDER[j]))) == PROMOTED[i][j]);
        }
    // UInt16 is not in the table. It promotes with itself and with Float32, while the pairing with
    // Int8 is refused as a type error.
    CHECK(fold::promote_types(E::UInt16, E::UInt16) == E::UInt16);
    CHECK(fold::promote_types(E::UInt16, E::Float32) == E::Float32);
    CHECK_FAILS_WITH(fold::promote_types(E::UInt16, E::Int8), ErrorKind::Type, "uint16 and int8");
}

TEST_CASE("a zero-dimensional operand takes part only with a higher category, as torch.result_type has it") {
    struct Case {
        E a;
        // True when the operand has no dimensions. One with dimensions of [1] does not count as
        // such.
        bool a_zero;
        E b;
        bool b_zero;
        E expected;
    };
    // The categories rise from bool to integer to floating point. A zero-dimensional Int64 leaves
    // Int8 as it is, being of the same category, but a Float64 lifts it to Float64. Float16 stays
    // Float16 beside a zero-dimensional Float64. When both operands are zero-dimensional, or
    // neither is, the ordinary promotion applies: Int32 with Int64 gives Int64, and Int8 with
    // UInt8 gives Int16.
    const Case cases[] = {
        {E::Int8, false, E::Int64, true, E::Int8},        {E::Int8, false, E::Float64, true, E::Float64},
        {E::Float16, false, E::Float64, true, E::Float16}, {E::Bool, false, E::Int64, true, E::Int64},
        {E::Bool, false, E::Bool, true, E::Bool},          {E::Int32, true, E::Int64, true, E::Int64},
        {E::UInt8, false, E::Int8, true, E::UInt8},        {E::Float32, true, E::Int8, false, E::Float32},
        {E::Int8, false, E::UInt8, false, E::Int16},       {E::Float16, true, E::Int64, false, E::Float16},
    };
    for (const Case& c : cases) {
        CAPTURE(ir::element_type_name(c.a));
        CAPTURE(ir::element_type_name(c.b));
        CHECK(fold::result_type(c.a, c.a_zero, c.b, c.b_zero) == c.expected);
    }
}

TEST_CASE("arithmetic on typed values gives torch's results in torch's element type") {
    // What true division by zero gives for a positive numerator, including integers and bools,
    // since they are divided in float32.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        fold::Arith op;
        ir::Bulk a;
        // Dimensions travel beside the values, not inside them; an empty list marks a
        // zero-dimensional operand and so changes the result's type.
        fold::Shape a_dims;
        ir::Bulk b;
        fold::Shape b_dims;
        E type;
        // Compared exactly, so rounding has to match as well. Float16 values between 1024 and 2048
        // are 1 apart: 2047 * 1.0004 is about 2047.82 and rounds to 2048, but if 1.0004 is rounded
        // to float16 first it becomes 1 and the product stays 2047.
        std::vector<double> expected;
    };
    // Integers wrap at the width of the result type: in int8, 100 + 100 = 200 becomes 200 - 256 =
    // -56, and 100 * 3 = 300 becomes 44. A zero-dimensional int64 of 300 is likewise cast to 44
    // before it is added, so 1 gives 45. In int64, 2^62 * 4 = 2^64 becomes 0. Dividing int64 goes
    // through float32, which cannot hold 16777217 and gives 16777216.
    const Case cases[] = {
        {"int8 wraps", fold::Arith::Add, typed<double>({100, -128, 127}, E::Int8), {3},
         typed<double>({100, -1, 1}, E::Int8), {3}, E::Int8, {-56, 127, -128}},
        {"int8 product wraps", fold::Arith::Mul, typed<int32_t>({100, -128, 127}, E::Int8), {3},
         typed<double>({3, 2, 2}, E::Int8), {3}, E::Int8, {44, 0, -2}},
        {"uint8 with int8 is int16", fold::Arith::Add, typed<double>({200, 255, 0}, E::UInt8), {3},
         typed<double>({100, -1, -128}, E::Int8), {3}, E::Int16, {300, 254, -128}},
        {"integers divide truly in float32", fold::Arith::Div, typed<double>({7, -7, 1}, E::Int8), {3},
         typed<double>({2, 2, 0}, E::Int8), {3}, E::Float32, {3.5, -3.5, inf}},
        {"bools add as or", fold::Arith::Add, typed<double>({1, 0, 0}, E::Bool), {3}, typed<uint8_t>({1, 1, 0}, E::Bool),
         {3}, E::Bool, {1, 1, 0}},
        {"bools multiply as and", fold::Arith::Mul, typed<double>({1, 0, 1}, E::Bool), {3},
         typed<double>({1, 1, 0}, E::Bool), {3}, E::Bool, {1, 0, 0}},
        {"bools divide in float32", fold::Arith::Div, typed<double>({1, 0, 1}, E::Bool), {3},
         typed<double>({1, 1, 0}, E::Bool), {3}, E::Float32, {1, 0, inf}},
        {"a zero-dimensional int64 lifts bools", fold::Arith::Add, typed<double>({1, 0, 1}, E::Bool), {3},
         ir::Bulk(std::vector<int64_t>{5}), {}, E::Int64, {6, 5, 6}},
        {"a zero-dimensional int64 is cast to int8", fold::Arith::Add, typed<double>({1, 2, 3}, E::Int8), {3},
         ir::Bulk(std::vector<int64_t>{300}), {}, E::Int8, {45, 46, 47}},
        {"a zero-dimensional float64 lifts int8", fold::Arith::Add, typed<double>({1, 2, 3}, E::Int8), {3},
         ir::Bulk(std::vector<double>{0.5}), {}, E::Float64, {1.5, 2.5, 3.5}},
        {"float16 with a zero-dimensional float32 stays float16", fold::Arith::Add,
         typed<double>({0.0999755859375, 0.199951171875, 0.300048828125}, E::Float16), {3},
         ir::Bulk(std::vector<float>{0.1f}), {}, E::Float16, {0.199951171875, 0.2998046875, 0.39990234375}},
        {"a float16 product reads a one-element second operand unrounded", fold::Arith::Mul,
         typed<double>({2047}, E::Float16), {1}, ir::Bulk(std::vector<double>{1.0004}), {}, E::Float16, {2048}},
        {"the same operands first rounded to float16", fold::Arith::Mul, ir::Bulk(std::vector<double>{1.0004}), {},
         typed<double>({2047}, E::Float16), {1}, E::Float16, {2047}},
        {"float16 division rounds once", fold::Arith::Div, typed<double>({0.0999755859375, 1.0, -3.0}, E::Float16), {3},
         typed<double>({0.300048828125, 3.0, 7.0}, E::Float16), {3}, E::Float16,
         {0.333251953125, 0.333251953125, -0.428466796875}},
        {"float32 less int64", fold::Arith::Sub, ir::Bulk(std::vector<float>{0.1f, 0.2f, 0.3f}), {3},
         ir::Bulk(std::vector<int64_t>{1, 2, 3}), {3}, E::Float32,
         {static_cast<float>(0.1f - 1.0f), static_cast<float>(0.2f - 2.0f), static_cast<float>(0.3f - 3.0f)}},
        {"int64 wraps", fold::Arith::Mul, ir::Bulk(std::vector<int64_t>{int64_t{1} << 62, 3, -5}), {3},
         ir::Bulk(std::vector<int64_t>{4, 5, 6}), {3}, E::Int64, {0, 15, -30}},
        {"int64 divides in float32", fold::Arith::Div, ir::Bulk(std::vector<int64_t>{16777217, 3}), {2},
         ir::Bulk(std::vector<int64_t>{1, 1}), {2}, E::Float32, {16777216, 3}},
        {"broadcast of [2, 1] and [3]", fold::Arith::Add, ir::Bulk(std::vector<float>{10, 20}), {2, 1},
         ir::Bulk(std::vector<float>{1, 2, 3}), {3}, E::Float32, {11, 12, 13, 21, 22, 23}},
        {"broadcast of [] and [2, 2]", fold::Arith::Mul, ir::Bulk(std::vector<float>{3}), {},
         ir::Bulk(std::vector<float>{1, 2, 3, 4}), {2, 2}, E::Float32, {3, 6, 9, 12}},
        {"operands never swap", fold::Arith::Sub, ir::Bulk(std::vector<double>{5, 7}), {2},
         ir::Bulk(std::vector<double>{1, 2}), {2}, E::Float64, {4, 5}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const ir::Bulk r = fold::arith(c.op, {c.a, c.a_dims}, {c.b, c.b_dims});
        // The type is checked apart from the values because doubles() drops it: a Bool result of
        // 1, 1, 0 reads the same as an Int8 one.
        CHECK(r.element_type() == c.type);
        // Infinity equals itself here, but a NaN would not, so a case whose result is NaN could
        // not be written in this table.
        CHECK(doubles(r) == c.expected);
    }
}

TEST_CASE("arithmetic refuses what torch refuses, with torch's messages") {
    // The third value list has three elements, which serves both the mismatched broadcast and the
    // dimensions that do not fit their data.
    const ir::Bulk bools = typed<double>({1, 0}, E::Bool), floats(std::vector<float>{1, 2}),
                   three(std::vector<float>{1, 2, 3});
    CHECK_FAILS_WITH(fold::arith(fold::Arith::Sub, {bools, {2}}, {bools, {2}}), ErrorKind::Value,
                     "with two bool tensors is not supported");
    // One bool operand is enough for a refusal, even though Float32 with Bool has a promoted type.
    CHECK_FAILS_WITH(fold::arith(fold::Arith::Sub, {floats, {2}}, {bools, {2}}), ErrorKind::Value,
                     "with a bool tensor is not supported");
    // Sizes 2 and 3 differ and neither is 1, so they cannot be broadcast.
    CHECK_FAILS_WITH(fold::arith(fold::Arith::Add, {floats, {2}}, {three, {3}}), ErrorKind::Value,
                     "The size of tensor a (2) must match the size of tensor b (3) at non-singleton dimension 0");
    // Dimensions [2, 2] ask for 4 values and only 3 are held. The shapes [2, 2] and [3] would not
    // broadcast either, so the message also shows that each operand is checked against its own
    // data first.
    CHECK_FAILS_WITH(fold::arith(fold::Arith::Add, {three, {2, 2}}, {three, {3}}), ErrorKind::Value,
                     "shape '[2, 2]' is invalid for input of size 3");
}

TEST_CASE("an arithmetic operator folds when both inputs are known, input 0 first") {
    Graph g;
    ir::Operator& a = g.tensor("a", {2, 1}, 0, "const");
    ir::Operator& b = g.tensor("b", {3}, 0, "const");
    ir::Operator& op = g.tensor("sub", {2, 3}, 0x400);
    op.type_ = "Sub";
    Graph::link(op, {&a, &b});
    // The shapes [2, 1] and [3] broadcast to the operator's [2, 3], and the element types differ
    // so that the fold has to promote as well.
    ir::write_value(a, typed<double>({10, 20}, E::Int8));
    ir::write_value(b, ir::Bulk(std::vector<int64_t>{1, 2, 3}));

    // Both values are written by now, but only a is marked as prepared. The fold goes by that
    // mark, so it must leave the operator untouched.
    a.is_content_prepared_ = true;
    fold::arith_prepare_content(op, fold::Arith::Sub);  // b is not known yet
    CHECK_FALSE(op.is_content_prepared_);
    CHECK(op.value_slot().is_none());

    b.is_content_prepared_ = true;
    // Set to something other than NoRef so that the check below shows the fold itself clearing it:
    // an operator with its own value no longer refers to another's.
    op.ref_mode = ir::RefMode::OptiValueRef;
    fold::arith_prepare_content(op, fold::Arith::Sub);
    CHECK(op.is_content_prepared_);
    CHECK(op.is_resident_);
    CHECK(op.ref_mode == ir::RefMode::NoRef);
    REQUIRE(op.value_slot().get());
    // Both operands have dimensions, so the ordinary promotion of Int8 with Int64 applies.
    CHECK(op.value_slot()->element_type() == E::Int64);
    // Input 0 is the left operand: 10 less 1, 2, 3 and then 20 less 1, 2, 3. Swapped inputs would
    // give negative numbers.
    CHECK(op.value_slot()->doubles() == std::vector<double>{9, 8, 7, 19, 18, 17});
    // The size counts two bytes for each of the 6 elements, although the folded value is Int64.
    CHECK(op.size_ == 6 * 2);
    CHECK(fold::arith_of("Div") == fold::Arith::Div);
    // A type name with no arithmetic of this kind gives an empty result, not an error, so a caller
    // can test for it.
    CHECK_FALSE(fold::arith_of("Pow"));
}
