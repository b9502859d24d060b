// The compiler's own evaluator of constant nodes: TensorFlow's integer semantics (wrapping,
// truncating and flooring divisions, a division by zero refused), float rounding to the
// element type (float16, float32's flushed denormals, half-to-even Round), casts, and the
// rearrangements the README says are computed (Range, GatherV2, Tile, ReverseV2, OneHot,
// Pad) over every axis form, the outputs of the kinds of several outputs (Split, SplitV,
// Unpack, ListDiff); refusals as ConstantRefused with the cause.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/fp16.hpp"
#include "ir/constant_eval.hpp"
#include "test_support.hpp"

namespace ir = npu::ir;
namespace ce = npu::ir::constant_eval;
using ir::Bulk;
using ir::ElementType;
using Dims = std::vector<int64_t>;

namespace {

// Integers of `t` in a buffer of that type's own kind.
Bulk ints(std::vector<int64_t> v, Dims d, ElementType t = ElementType::Int32) {
    // Int64 values are moved in as they are. The two branches below first narrow each value to the
    // buffer's element type, so the caller passes values that fit `t`.
    if (t == ElementType::Int64) return Bulk(std::move(v), std::move(d));
    if (t == ElementType::UInt8 || t == ElementType::Bool)
        return Bulk(std::vector<uint8_t>(v.begin(), v.end()), std::move(d)).typed(t);
    // Any other type goes through an int32 buffer that `typed` then labels. The Int8 case of the
    // arithmetic table takes this path.
    return Bulk(std::vector<int32_t>(v.begin(), v.end()), std::move(d)).typed(t);
}
Bulk int32s(std::vector<int32_t> v, Dims d) { return Bulk(std::move(v), std::move(d)); }
Bulk floats(std::vector<float> v, Dims d) { return Bulk(std::move(v), std::move(d)); }
// Empty dims make a rank 0 tensor of one element, the form in which axes, depths and Range bounds
// are passed below.
Bulk scalar(int64_t v) { return ints({v}, {}); }

// Doubles let one comparison serve every element type. They hold int32 and float32 values exactly
// but say nothing of the type, so tests that care check `element_type()` separately.
std::vector<double> values(const Bulk& b) { return b.doubles(); }

// Fills integer attributes only; a text attribute such as MirrorPad's mode is set on the `Attrs`
// directly.
ce::Attrs with(std::map<std::string, int64_t> ints) {
    ce::Attrs a;
    a.ints = std::move(ints);
    return a;
}

}  // namespace

TEST_CASE("integer arithmetic wraps, truncates and floors as TensorFlow's kernels") {
    // Operands and result are held as int64 whatever `type` is, so one table covers all the
    // integer widths.
    struct Case {
        const char* op;
        int64_t a, b, want;
        ElementType type;
    };
    const int64_t max32 = std::numeric_limits<int32_t>::max(), min32 = std::numeric_limits<int32_t>::min();
    // -7 / 2 is -3.5: Div truncates it to -3, FloorDiv floors it to -4. FloorMod takes the
    // divisor's sign (-7 + 9 = 2), TruncateMod the dividend's (-7 + 6 = -1). Wrapping is modulo
    // the type's width: 65536 * 65536 = 2^32 leaves 0 in int32, and 200 * 2 = 400 leaves 144 in
    // uint8. The smallest int32 divided by -1 wraps to itself, a quotient that overflows in plain
    // C++.
    const Case cases[] = {
        {"AddV2", max32, 1, min32, ElementType::Int32},   {"Mul", 65536, 65536, 0, ElementType::Int32},
        {"Sub", min32, 1, max32, ElementType::Int32},     {"Div", -7, 2, -3, ElementType::Int32},
        {"FloorDiv", -7, 2, -4, ElementType::Int32},      {"FloorMod", -7, 3, 2, ElementType::Int32},
        {"FloorMod", 7, -3, -2, ElementType::Int32},      {"TruncateMod", -7, 3, -1, ElementType::Int32},
        {"Div", min32, -1, min32, ElementType::Int32},    {"Pow", 3, 4, 81, ElementType::Int64},
        {"Maximum", -5, 3, 3, ElementType::Int64},        {"SquaredDifference", 2, 7, 25, ElementType::Int64},
        {"AddV2", 127, 1, -128, ElementType::Int8},       {"Mul", 200, 2, 144, ElementType::UInt8},
    };
    for (const Case& c : cases) {
        // The op and `a` together identify a case in a failure message, so `b` is not captured.
        CAPTURE(c.op);
        CAPTURE(c.a);
        const Bulk got = ce::evaluate(c.op, {}, {ints({c.a}, {}, c.type), ints({c.b}, {}, c.type)});
        CHECK(got.element_type() == c.type);
        CHECK(values(got) == std::vector<double>{static_cast<double>(c.want)});
    }
    CHECK_THROWS_WITH_AS(ce::evaluate("FloorDiv", {}, {scalar(1), scalar(0)}), "an integer division by zero",
                         ce::ConstantRefused);
    // 2 to the power -1 is 0.5, which no integer holds, so a negative exponent is refused.
    CHECK_THROWS_AS(ce::evaluate("Pow", {}, {scalar(2), scalar(-1)}), ce::ConstantRefused);
    // Operands of different element types are refused; the int32 is not promoted to float.
    CHECK_THROWS_AS(ce::evaluate("AddV2", {}, {scalar(1), floats({1}, {})}), ce::ConstantRefused);
}

TEST_CASE("float results are rounded to their element type once per operation") {
    // float32: a denormal result is flushed to zero, as TensorFlow's CPU kernels flush it
    const Bulk tiny = ce::evaluate("Mul", {}, {floats({1e-20f}, {}), floats({1e-20f}, {})});
    // 1e-40 lies below the smallest normal float32, about 1.18e-38, yet float32 could still hold
    // it as a denormal. Zero therefore shows the flush, not an underflow.
    CHECK(values(tiny) == std::vector<double>{0.0});
    // the float32 sum is IEEE's, not the double one
    const Bulk sum = ce::evaluate("AddV2", {}, {floats({16777216.0f}, {}), floats({1.0f}, {})});
    // 16777217 is 2^24 + 1, halfway between two float32 neighbours, and the tie goes to the even
    // one, 16777216. A sum left in double would give 16777217.
    CHECK(values(sum) == std::vector<double>{16777216.0});
    // float16: the product rounded to half precision
    const Bulk half_in = floats({1.0009765625f}, {}).typed(ElementType::Float16);
    const Bulk half = ce::evaluate("Mul", {}, {half_in, half_in});
    CHECK(half.element_type() == ElementType::Float16);
    CHECK(values(half)[0] == static_cast<double>(npu::fp16::to_float(npu::fp16::from_float(1.0009765625f * 1.0009765625f))));
    // Round is half to even; Sign keeps a NaN
    CHECK(values(ce::evaluate("Round", {}, {floats({0.5f, 1.5f, 2.5f, -2.5f}, {4})})) ==
          std::vector<double>{0.0, 2.0, 2.0, -2.0});
    // A NaN compares unequal even to itself, so this needs `isnan` instead of a comparison of
    // vectors.
    CHECK(std::isnan(values(ce::evaluate("Sign", {}, {floats({NAN}, {})}))[0]));
    CHECK(values(ce::evaluate("Less", {}, {floats({1, 2}, {2}), floats({2}, {})})) == std::vector<double>{1, 0});
    CHECK(ce::evaluate("Less", {}, {floats({1, 2}, {2}), floats({2}, {})}).element_type() == ElementType::Bool);
    // Sizes 3 and 2 differ and neither is 1, so the shapes do not broadcast.
    CHECK_THROWS_AS(ce::evaluate("AddV2", {}, {floats({1, 2, 3}, {3}), floats({1, 2}, {2})}), ce::ConstantRefused);
}

TEST_CASE("Cast converts as TensorFlow's kernel") {
    const Bulk x = floats({2.7f, -2.7f, 0.0f, 3e9f}, {4});
    // SrcT and DstT hold TensorFlow's DataType numbers: 1 is float32, 3 int32, 4 uint8, 9 int64
    // and 10 bool.
    const Bulk to_int = ce::evaluate("Cast", with({{"SrcT", 1}, {"DstT", 3}}), {x});
    CHECK(to_int.element_type() == ElementType::Int32);
    // Fractions are dropped toward zero. 3e9 exceeds the largest int32, 2147483647, and must give
    // the smallest int32; a bare C++ conversion is undefined there.
    CHECK(values(to_int) == std::vector<double>{2, -2, 0, std::numeric_limits<int32_t>::min()});
    CHECK(values(ce::evaluate("Cast", with({{"SrcT", 1}, {"DstT", 10}}), {x})) == std::vector<double>{1, 1, 0, 1});
    const Bulk wide = ints({300, -1}, {2}, ElementType::Int64);
    // Narrowing keeps the low eight bits: 300 - 256 = 44, and -1 becomes 255.
    CHECK(values(ce::evaluate("Cast", with({{"SrcT", 9}, {"DstT", 4}}), {wide})) == std::vector<double>{44, 255});
    CHECK(values(ce::evaluate("Cast", with({{"SrcT", 9}, {"DstT", 1}}), {ints({16777217}, {}, ElementType::Int64)})) ==
          std::vector<double>{16777216});
    CHECK_THROWS_AS(ce::evaluate("Cast", with({{"SrcT", 1}, {"DstT", 7}}), {x}), ce::ConstantRefused);
}

TEST_CASE("the rearrangements of constants: Range, GatherV2, Tile, ReverseV2, OneHot, Pad") {
    CHECK(values(ce::evaluate("Range", with({{"Tidx", 3}}), {scalar(2), scalar(9), scalar(3)})) ==
          std::vector<double>{2, 5, 8});
    const Bulk fr = ce::evaluate("Range", with({{"Tidx", 1}}), {floats({0}, {}), floats({1}, {}), floats({0.3f}, {})});
    // The size is 1 / 0.3 rounded up, 4, for 0, 0.3, 0.6 and 0.9. The limit itself is excluded.
    CHECK(fr.dims() == Dims{4});
    CHECK_THROWS_AS(ce::evaluate("Range", with({{"Tidx", 3}}), {scalar(0), scalar(5), scalar(0)}), ce::ConstantRefused);
    // A step leading away from the limit is refused instead of giving an empty result.
    CHECK_THROWS_AS(ce::evaluate("Range", with({{"Tidx", 3}}), {scalar(5), scalar(0), scalar(1)}), ce::ConstantRefused);

    const Bulk m = floats({0, 1, 2, 3, 4, 5}, {2, 3});
    // gather along axis 1 with indices of rank 2, and along a negative axis
    const Bulk g = ce::evaluate("GatherV2", {}, {m, int32s({2, 0, 1, 1}, {2, 2}), scalar(1)});
    // The indices' shape [2, 2] takes the place of axis 1 in [2, 3], giving [2] followed by [2,
    // 2].
    CHECK(g.dims() == Dims{2, 2, 2});
    CHECK(values(g) == std::vector<double>{2, 0, 1, 1, 5, 3, 4, 4});
    // Axis -2 of a rank 2 tensor is axis 0, so index 1 picks the second row.
    CHECK(values(ce::evaluate("GatherV2", {}, {m, int32s({1}, {1}), scalar(-2)})) == std::vector<double>{3, 4, 5});
    CHECK_THROWS_WITH_AS(ce::evaluate("GatherV2", {}, {m, int32s({3}, {1}), scalar(1)}), "its indices[0] = 3 is not in [0, 3)",
                         ce::ConstantRefused);

    const Bulk t = ce::evaluate("Tile", {}, {m, int32s({2, 1}, {2})});
    CHECK(t.dims() == Dims{4, 3});
    CHECK(values(t) == std::vector<double>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5});
    CHECK(values(ce::evaluate("ReverseV2", {}, {m, int32s({-1}, {1})})) == std::vector<double>{2, 1, 0, 5, 4, 3});
    CHECK(values(ce::evaluate("ReverseV2", {}, {m, int32s({0, 1}, {2})})) == std::vector<double>{5, 4, 3, 2, 1, 0});

    const Bulk oh = ce::evaluate("OneHot", with({{"axis", 0}}), {int32s({2, -1, 0}, {3}), scalar(3), floats({5}, {}), floats({-1}, {})});
    CHECK(oh.dims() == Dims{3, 3});
    // Axis 0 puts the depth first: element [d, i] is 5 where indices[i] equals d, else -1. Index
    // -1 matches no depth, so column 1 holds only the off value.
    CHECK(values(oh) == std::vector<double>{-1, -1, 5, -1, -1, -1, 5, -1, -1});

    // The paddings hold a before and after pair per axis: {0, 1} adds a row below, {1, 0} a column
    // on the left, both of zeros.
    const Bulk p = ce::evaluate("Pad", {}, {floats({1, 2}, {1, 2}), int32s({0, 1, 1, 0}, {2, 2})});
    CHECK(p.dims() == Dims{2, 3});
    CHECK(values(p) == std::vector<double>{0, 1, 2, 0, 0, 0});
    ce::Attrs reflect;
    reflect.texts["mode"] = "REFLECT";
    // REFLECT mirrors around the edge element without repeating it, while SYMMETRIC below repeats
    // it: 3, 2 against 2, 1 before the leading 1.
    CHECK(values(ce::evaluate("MirrorPad", reflect, {floats({1, 2, 3}, {3}), int32s({2, 1}, {1, 2})})) ==
          std::vector<double>{3, 2, 1, 2, 3, 2});
    reflect.texts["mode"] = "SYMMETRIC";
    CHECK(values(ce::evaluate("MirrorPad", reflect, {floats({1, 2, 3}, {3}), int32s({2, 1}, {1, 2})})) ==
          std::vector<double>{2, 1, 1, 2, 3, 3});
}

TEST_CASE("reductions, products and selections over constants") {
    const Bulk m = floats({1, 2, 3, 4, 5, 6}, {2, 3});
    const Bulk s = ce::evaluate("Sum", with({{"keep_dims", 1}}), {m, int32s({-1}, {1})});
    CHECK(s.dims() == Dims{2, 1});
    CHECK(values(s) == std::vector<double>{6, 15});
    // The integer mean stays an integer: 7 / 3 gives 2.
    CHECK(values(ce::evaluate("Mean", {}, {ints({1, 2, 4}, {3}), int32s({0}, {1})})) == std::vector<double>{2});
    CHECK(values(ce::evaluate("Max", {}, {m, int32s({0, 1}, {2})})) == std::vector<double>{6});
    const Bulk mm = ce::evaluate("MatMul", with({{"transpose_b", 1}}), {m, m});
    // The rows of `m` times each other: 1 + 4 + 9 = 14, 4 + 10 + 18 = 32, 16 + 25 + 36 = 77.
    CHECK(values(mm) == std::vector<double>{14, 32, 32, 77});
    const Bulk cond = ints({1, 0}, {2}, ElementType::Bool);
    // A condition of rank 1 selects whole rows: the first from `m`, the second from its negation.
    CHECK(values(ce::evaluate("Select", {}, {cond, m, ce::evaluate("Neg", {}, {m})})) ==
          std::vector<double>{1, 2, 3, -4, -5, -6});
    CHECK(values(ce::evaluate("Shape", with({{"out_type", 9}}), {m})) == std::vector<double>{2, 3});
    CHECK(values(ce::evaluate("Fill", {}, {int32s({2}, {1}), floats({7}, {})})) == std::vector<double>{7, 7});
    CHECK(values(ce::evaluate("ConcatV2", {}, {m, m, scalar(1)})) ==
          std::vector<double>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6});
    // Axis -1 counts in the result's rank, 2, not the inputs' rank, 1, so the parts are
    // interleaved as columns.
    CHECK(values(ce::evaluate("Pack", with({{"axis", -1}}), {floats({1, 2}, {2}), floats({3, 4}, {2})})) ==
          std::vector<double>{1, 3, 2, 4});
    CHECK_THROWS_WITH_AS(ce::evaluate("Conv2D", {}, {m, m}),
                         "the compile computes a convolution on the device, not while compiling", ce::ConstantRefused);
    // a StridedSlice's refusals in the compiler's words
    ce::Attrs shrink = with({{"shrink_axis_mask", 1}});
    CHECK_THROWS_WITH_AS(ce::evaluate("StridedSlice", shrink, {m, int32s({5}, {1}), int32s({6}, {1}), int32s({1}, {1})}),
                         "its index 5 on axis 0 (a shrunk entry) lies outside that axis, of size 2 in its input of shape "
                         "[2, 3]",
                         ce::ConstantRefused);
    CHECK_THROWS_WITH_AS(ce::evaluate("StridedSlice", {}, {m, int32s({0}, {1}), int32s({1}, {1}), int32s({1, 1}, {2})}),
                         "its begin [0], end [1] and strides [1, 1] hold 1, 1 and 2 entries, where each holds one per "
                         "axis it slices",
                         ce::ConstantRefused);
    CHECK(ce::computes("OneHot"));
    CHECK_FALSE(ce::computes("Conv2D"));
}

TEST_CASE("the outputs of a constant Split, SplitV, Unpack and ListDiff") {
    const Bulk m = floats({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {2, 6});
    // SplitV along the last axis, one size left to infer
    const std::vector<Bulk> v = ce::evaluate_parts("SplitV", {}, {m, int32s({1, -1, 2}, {3}), scalar(-1)});
    // REQUIRE ends the test here on a wrong count, before the indexing below could run past the
    // vector.
    REQUIRE(v.size() == 3);
    CHECK(v[0].dims() == Dims{2, 1});
    CHECK(values(v[0]) == std::vector<double>{0, 6});
    // The -1 stands for what the other sizes leave of the axis: 6 - 1 - 2 = 3.
    CHECK(v[1].dims() == Dims{2, 3});
    CHECK(values(v[1]) == std::vector<double>{1, 2, 3, 7, 8, 9});
    CHECK(values(v[2]) == std::vector<double>{4, 5, 10, 11});
    CHECK_THROWS_WITH_AS(ce::evaluate_parts("SplitV", {}, {m, int32s({1, 2}, {2}), scalar(1)}),
                         "its sizes [1, 2] do not add up to its axis of 6 entries", ce::ConstantRefused);
    // Split into equal parts along the first axis
    const std::vector<Bulk> s = ce::evaluate_parts("Split", with({{"num_split", 2}}), {scalar(0), m});
    REQUIRE(s.size() == 2);
    CHECK(values(s[1]) == std::vector<double>{6, 7, 8, 9, 10, 11});
    // Six entries do not divide into four equal parts.
    CHECK_THROWS_AS(ce::evaluate_parts("Split", with({{"num_split", 4}}), {scalar(1), m}), ce::ConstantRefused);
    // Unpack along axis 1: six parts of shape [2]
    const std::vector<Bulk> u = ce::evaluate_parts("Unpack", with({{"axis", 1}, {"num", 6}}), {m});
    REQUIRE(u.size() == 6);
    CHECK(u[4].dims() == Dims{2});
    CHECK(values(u[4]) == std::vector<double>{4, 10});
    // `num` must match the axis it unpacks: axis 0 has 2 entries, not 3.
    CHECK_THROWS_AS(ce::evaluate_parts("Unpack", with({{"axis", 0}, {"num", 3}}), {m}), ce::ConstantRefused);
    // ListDiff: the values of x that y does not hold, in x's order, and their places (int64 asked)
    const std::vector<Bulk> d =
        ce::evaluate_parts("ListDiff", with({{"out_idx", 9}}), {int32s({5, 1, 7, 1, 3}, {5}), int32s({1, 3}, {2})});
    REQUIRE(d.size() == 2);
    // Both occurrences of 1 go, as does 3; 5 and 7 remain, from places 0 and 2 of x.
    CHECK(values(d[0]) == std::vector<double>{5, 7});
    CHECK(d[1].element_type() == ElementType::Int64);
    CHECK(values(d[1]) == std::vector<double>{0, 2});
}
