// The first generation's folds keep their results in the buffer kinds its values take in
// from the host, share a buffer the host reads in place where nothing moves, and refuse a
// value that does not fill its shape with numpy's text.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "firstgen/ops/value_folds.hpp"
#include "test_support.hpp"

namespace ir = npu::ir;
using ir::Bulk;
using ir::ElementType;
using npu::ErrorKind;
using namespace npu::firstgen;

namespace {

// A buffer of `type` in that type's own kind.
Bulk of_type(ElementType type, std::vector<double> numbers, std::vector<int64_t> dims) {
    // typed() changes only the element type and leaves the numbers in their double buffer;
    // converted() then moves them into the buffer kind of that type. Without the second step the
    // storage checks would start from doubles for each type.
    return ir::converted(Bulk(std::move(numbers), std::move(dims)).typed(type), type);
}

}  // namespace

TEST_CASE("value folds: results keep the buffer kind of a host array of their type") {
    using E = ElementType;
    // kept is the element type a fold's result must report, and storage the buffer that must hold
    // it. The two are checked apart because a type label can sit on a buffer of another kind.
    struct Case {
        E type, kept;
        size_t storage;  // index of the buffer kind in ir::Bulk::Data
    };
    // Data: double, float, int64, int32, uint16, uint8
    const Case cases[] = {
        {E::Float64, E::Float64, 0}, {E::Float32, E::Float32, 1}, {E::Float16, E::Float64, 0},
        {E::Int64, E::Int64, 2},     {E::Int32, E::Int64, 2},     {E::Int16, E::Int64, 2},
        {E::Int8, E::Int64, 2},      {E::UInt8, E::Int64, 2},     {E::UInt16, E::UInt16, 4},
        {E::Bool, E::Bool, 5},
    };
    // Float16 widens to Float64, and the integer types listed, apart from UInt16, widen to Int64.
    // UInt16 and Bool stay as they are.
    for (const Case& c : cases) {
        INFO(std::string(ir::element_type_name(c.type)));
        // Zeros and ones fit each type in the table, Bool included, so the conversion can't alter
        // the numbers.
        const Bulk in = of_type(c.type, {1, 0, 1, 1, 0, 1}, {2, 3});
        for (const Bulk& out : {transpose_fold(in, {2, 3}, {1, 0}), tile_fold(in, {2, 3}, {1, 2}),
                                concat_fold({in, in}, {{2, 3}, {2, 3}}, 0)}) {
            CHECK(out.element_type() == c.kept);
            CHECK(out.data().index() == c.storage);
            // Results come back flat, with a single dimension: the folds take shapes as arguments
            // and leave the result's shape to the caller.
            CHECK(out.dims().size() == 1);
        }
        // The shape argument wins over the dims [2, 3] that the value carries. Seen as [3, 2] the
        // rows are 1 0, 1 1 and 0 1, so the columns read 1 1 0 and then 0 1 1.
        CHECK(transpose_fold(in, {3, 2}, {1, 0}).doubles() == std::vector<double>{1, 1, 0, 0, 1, 1});
        // Applying kept_form twice must settle on the same type as a single fold, so folding a
        // folded value doesn't widen it further.
        CHECK(kept_form(kept_form(in)).element_type() == c.kept);
    }
}

TEST_CASE("value folds: a transpose that moves nothing is its input's buffer where the host reads it in place") {
    const Bulk words(std::vector<int32_t>{1, 2, 3, 4}, {4});
    // Only axes of length one change places relative to the axis of 4, so the element order stays
    // 1, 2, 3, 4 and no copy is needed.
    const Bulk same = transpose_fold(words, {1, 4, 1}, {2, 0, 1});
    CHECK(same.element_type() == ElementType::Int32);
    // Equal pointers prove the sharing; equal numbers alone would also pass for a copy. The shared
    // result therefore keeps Int32 instead of widening.
    CHECK(same.as<int32_t>()->data() == words.as<int32_t>()->data());
    // Here the elements do change order, so a new buffer is written, and it takes the widened kind
    // Int64.
    const Bulk moved = transpose_fold(words, {2, 2}, {1, 0});
    CHECK(moved.element_type() == ElementType::Int64);
    CHECK(moved.doubles() == std::vector<double>{1, 3, 2, 4});
    // bytes of int8 numbers in an int32 buffer are converted for the host: taken in as int64
    const Bulk narrow = words.typed(ElementType::Int8);
    // The permutation is the identity, yet the buffer isn't shared: its int32 storage doesn't
    // match its Int8 type, so the result is converted.
    CHECK(transpose_fold(narrow, {4}, {0}).element_type() == ElementType::Int64);
}

TEST_CASE("value folds: a value that does not fill its shape is refused as numpy refuses it") {
    const Bulk six(std::vector<double>(6, 1.0));
    // The text follows numpy's tuple notation: no space after the comma, a trailing comma for a
    // single dimension, and () for no dimensions. An empty shape stands for one element, so six
    // numbers don't fit it either.
    CHECK_FAILS_WITH(in_shape(six, {2, 2}), ErrorKind::Value, "cannot reshape array of size 6 into shape (2,2)");
    CHECK_FAILS_WITH(tile_fold(six, {4}, {1}), ErrorKind::Value, "cannot reshape array of size 6 into shape (4,)");
    CHECK_FAILS_WITH(transpose_fold(six, {}, {}), ErrorKind::Value, "cannot reshape array of size 6 into shape ()");
    // one unknown entry is inferred, as numpy infers it
    CHECK(in_shape(six, {3, -2}).dims() == std::vector<int64_t>{3, 2});
    // Inference needs the known entries to divide the size, and 6 isn't a multiple of 4. The
    // unknown entry is printed as newaxis.
    CHECK_FAILS_WITH(in_shape(six, {4, -1}), ErrorKind::Value, "cannot reshape array of size 6 into shape (4,newaxis)");
    // A zero among the known entries makes their product 0, so no inferred entry could reach 6;
    // this has to be refused and not divided by.
    CHECK_FAILS_WITH(in_shape(six, {0, -1}), ErrorKind::Value, "into shape (0,newaxis)");
    CHECK_FAILS_WITH(concat_fold({six}, {{-1, -1}}, 0), ErrorKind::Value, "can only specify one unknown dimension");
    CHECK(in_shape(six, {3, 2}).dims() == std::vector<int64_t>{3, 2});
}

TEST_CASE("value folds: split and unpack read part after part; a stack is of float64 numbers") {
    // [2, 4, 3] counting 0..23: the parts along axis 1
    std::vector<double> counting(24);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<double>(i);
    // A float buffer is used so that the type check below can tell a kept Float32 from a result
    // widened to Float64.
    const Bulk x = Bulk(std::vector<float>(counting.begin(), counting.end()), {24});
    std::vector<double> by_two;  // Split(axis 1, 2): [2, 2, 3] twice
    // One step along the first axis spans 4 * 3 = 12 numbers, and a part takes 2 * 3 = 6 of them.
    // Part 0 is thus 0 to 5 and 12 to 17, part 1 is 6 to 11 and 18 to 23, and the flat result
    // holds part 0 entirely before part 1.
    for (int part = 0; part < 2; ++part)
        for (int outer = 0; outer < 2; ++outer)
            for (int i = 0; i < 6; ++i) by_two.push_back(outer * 12 + part * 6 + i);
    CHECK(split_fold(x, {2, 4, 3}, 1, 2).doubles() == by_two);
    CHECK(split_fold(x, {2, 4, 3}, -2, 2).element_type() == ElementType::Float32);
    std::vector<double> unstacked;  // Unpack(axis -1, 3): [2, 4] three times
    // Along the last axis a part takes every third number: part 0 is 0, 3, 6 up to 21, and part 1
    // starts at 1.
    for (int part = 0; part < 3; ++part)
        for (int outer = 0; outer < 8; ++outer) unstacked.push_back(outer * 3 + part);
    CHECK(unpack_fold(x, {2, 4, 3}, -1, 3).doubles() == unstacked);
    // An entry of the first axis holds 2 * 3 = 6 numbers, so entry 2 starts at 12.
    CHECK(part_fold(x, {4, 2, 3}, 2).doubles() == std::vector<double>{12, 13, 14, 15, 16, 17});
    CHECK_FAILS_WITH(part_fold(x, {4, 6}, 4), ErrorKind::Index, "index 4 is out of bounds for axis 0 with size 4");
    CHECK_FAILS_WITH(split_fold(x, {2, 4, 3}, 2, 2), ErrorKind::Value, "Split of 3 entries along axis 2 into 2 equal parts");
    // One part divides any length, so the axis alone is at fault: rank 3 ends at axis 2.
    CHECK_FAILS_WITH(split_fold(x, {2, 4, 3}, 3, 1), ErrorKind::Value, "Split axis 3 is out of bounds");
    // Unpack removes the axis, so the count must equal its length. Two divides 4 and would do for
    // a split, but is refused here.
    CHECK_FAILS_WITH(unpack_fold(x, {2, 4, 3}, 1, 2), ErrorKind::Value, "Unpack of 4 entries along axis 1 into 2 parts");

    const Bulk flags = Bulk(std::vector<uint8_t>{1, 0}).typed(ElementType::Bool);
    const Bulk words(std::vector<int64_t>{7, 8});
    // The axis counts in the result's rank, one more than the inputs'. For two lists -1 therefore
    // means axis 1 and interleaves them, while axis 0 puts one after the other. The result is
    // Float64 although neither input is a floating-point value.
    const Bulk stacked = pack_fold({flags, words}, {{2}, {2}}, -1);
    CHECK(stacked.element_type() == ElementType::Float64);
    CHECK(stacked.doubles() == std::vector<double>{1, 7, 0, 8});
    CHECK(pack_fold({flags, words}, {{2}, {2}}, 0).doubles() == std::vector<double>{1, 0, 7, 8});
    // Both shapes hold two elements; the shapes themselves must match, not merely their sizes.
    CHECK_FAILS_WITH(pack_fold({flags, words}, {{2}, {1, 2}}, 0), ErrorKind::Value,
                     "Shapes of all inputs must match: values[0].shape = [2] != values[1].shape = [1, 2]");
    CHECK_FAILS_WITH(pack_fold({flags, words}, {{2}, {2}}, 2), ErrorKind::Value, "Pack axis 2 is out of bounds");
}

TEST_CASE("value folds: slices cut as the host's slices; a list difference truncates to int32 as numpy does") {
    std::vector<double> counting(12);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<double>(i);
    const Bulk x(counting, {12});
    // begin, end and step have one entry per axis of the [3, 4] view, and want lists the chosen
    // numbers in row order.
    struct Case {
        std::vector<int64_t> begin, end, step;
        std::vector<double> want;
    };
    // x seen as [3, 4]; an end of -1 reaches past the first element
    const Case cases[] = {
        {{1, 0}, {3, 4}, {1, 2}, {4, 6, 8, 10}},
        {{2, 3}, {-1, -1}, {-1, -2}, {11, 9, 7, 5, 3, 1}},
        {{-2, -10}, {100, 2}, {1, 1}, {4, 5, 8, 9}},
        {{0, 2}, {3, 2}, {1, 1}, {}},
        {{5, 0}, {9, 4}, {1, 1}, {}},
    };
    // In the second case rows run 2, 1, 0 and columns 3, 1, giving 11, 9, 7, 5, 3, 1. In the
    // third, a begin of -2 counts from the end to row 1, while -10 and 100 are clamped to the
    // axis. A begin equal to its end, or beyond the axis, yields an empty result and no error.
    for (const Case& c : cases) {
        INFO(npu::list_text(c.begin));
        CHECK(slice_fold(x, {3, 4}, c.begin, c.end, c.step).doubles() == c.want);
    }
    // A slice that takes everything in order shares the input's buffer, as the unmoved transpose
    // does.
    const Bulk whole = slice_fold(x, {3, 4}, {0, 0}, {3, 4}, {1, 1});
    CHECK(whole.as<double>()->data() == x.as<double>()->data());
    CHECK_FAILS_WITH(slice_fold(x, {3, 4}, {0, 0}, {3, 4}, {1, 0}), ErrorKind::Value, "slice step cannot be zero");

    // As int32, 3.7 becomes 3, -1.2 becomes -1 and 2147483647.9 becomes 2147483647, while 1e10 and
    // NaN both become the lowest int32. Removing 3 and -1 leaves four numbers: order is kept, and
    // so are the three equal lowest values.
    const Bulk xs(std::vector<double>{3.7, -1.2, 1e10, NAN, -2147483648.0, 2147483647.9, 3.0});
    const Bulk ys(std::vector<int64_t>{3, (int64_t(1) << 32) - 1});  // the second wraps to -1
    CHECK(list_diff_fold(xs, ys).doubles() == std::vector<double>{-2147483648.0, -2147483648.0, -2147483648.0, 2147483647.0});
    // With nothing to remove, the int32 conversion still shows: 2^32 - 1 comes out as -1, and
    // Int64 input gives a Float64 result.
    const Bulk kept = list_diff_fold(ys, Bulk(std::vector<double>{}));
    CHECK(kept.element_type() == ElementType::Float64);
    CHECK(kept.doubles() == std::vector<double>{3, -1});
}

namespace {

std::vector<double> numbers_of(const Bulk& b) { return b.doubles(); }

// Whether two lists hold the same numbers, NaN equal to NaN and the sign of zero kept.
bool same_numbers(const std::vector<double>& a, const std::vector<double>& b) {
    // The sizes must be compared first, since the loop indexes b by the length of a.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // NaN differs from itself under !=, so matching NaNs have to be accepted before the
        // comparison below.
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        // 0.0 and -0.0 compare equal, so only signbit catches a lost sign, as in the negation of
        // 0.0.
        if (a[i] != b[i] || std::signbit(a[i]) != std::signbit(b[i])) return false;
    }
    return true;
}

}  // namespace

TEST_CASE("value folds: two-input folds compute as numpy, in the kind numpy gives the result") {
    using E = ElementType;
    using F = BinaryFold;
    const double inf = INFINITY, nan = NAN;
    struct Case {
        F op;
        E ta;
        std::vector<double> a;
        std::vector<int64_t> sa;
        E tb;
        std::vector<double> b;
        std::vector<int64_t> sb;
        E result;
        std::vector<double> expected;
    };
    // The first row's 5.5 becomes 5 on conversion to Int64, so its remainder by 2 is 1, where the
    // Float64 row gives 1.5. Remainders take the divisor's sign: -7 by 2 is 1, and 7 by -2 is -1.
    // An empty shape is a scalar that broadcasts; [2, 1] with [1, 3] gives six results. NaN counts
    // as true in the logical folds, makes Less false and passes through Maximum. FloorMod,
    // FloorDiv and Div give Float64 even for integers.
    const Case cases[] = {
        {F::FloorMod, E::Int64, {-7, 7, 5.5}, {3}, E::Int64, {2, -2, 2}, {3}, E::Float64, {1, -1, 1}},
        {F::FloorMod, E::Float64, {-7, 7, 5.5, 3}, {4}, E::Float64, {2, -2, 2, 0}, {4}, E::Float64, {1, -1, 1.5, nan}},
        {F::FloorDiv, E::Int64, {-7, 7}, {2}, E::Int64, {2}, {1}, E::Float64, {-4, 3}},
        {F::Div, E::Float64, {1, -1, 0}, {3}, E::Float64, {0}, {}, E::Float64, {inf, -inf, nan}},
        {F::Div, E::Int64, {1}, {1}, E::Int64, {2}, {1}, E::Float64, {0.5}},
        {F::Less, E::Float64, {1, 2, 3, 4, 5, 6}, {2, 3}, E::Float64, {4}, {}, E::Bool, {1, 1, 1, 0, 0, 0}},
        {F::Less, E::Float64, {nan}, {1}, E::Float64, {1}, {1}, E::Bool, {0}},
        {F::Maximum, E::Int64, {2}, {1}, E::Int64, {3}, {1}, E::Int64, {3}},
        {F::Maximum, E::Float64, {nan, 1}, {2}, E::Float64, {1, nan}, {2}, E::Float64, {nan, nan}},
        {F::Minimum, E::Float64, {1, 5}, {2, 1}, E::Float64, {2, 3, 4}, {1, 3}, E::Float64, {1, 1, 1, 2, 3, 4}},
        {F::LogicalAnd, E::Float64, {0.5, 0}, {2}, E::Float64, {-1, 1}, {2}, E::Bool, {1, 0}},
        {F::LogicalOr, E::Float64, {nan, 0}, {2}, E::Float64, {0, 0}, {2}, E::Bool, {1, 0}},
        {F::LogicalXor, E::Bool, {1, 1}, {2}, E::Bool, {1, 0}, {2}, E::Bool, {0, 1}},
        {F::Equal, E::Int64, {1, 2}, {2}, E::Float64, {1.0, 2.5}, {2}, E::Bool, {1, 0}},
        {F::GreaterEqual, E::Float64, {1, 2}, {2}, E::Float64, {2}, {}, E::Bool, {0, 1}},
        {F::LessEqual, E::Float64, {1, 2}, {2}, E::Float64, {1}, {}, E::Bool, {1, 0}},
        {F::Add, E::Float64, {1, 2, 3}, {3}, E::Float64, {10, 20}, {2, 1}, E::Float64, {11, 12, 13, 21, 22, 23}},
        {F::Sub, E::Int64, {5, 7}, {2}, E::Int64, {1, 2}, {2}, E::Int64, {4, 5}},
        {F::Mul, E::Int64, {3}, {}, E::Float32, {1, 2, 3, 4}, {2, 2}, E::Float64, {3, 6, 9, 12}},
        {F::Add, E::Bool, {1, 0}, {2}, E::Bool, {1, 0}, {2}, E::Bool, {1, 0}},
        {F::Pow, E::Int64, {1, 2, 3, 4}, {2, 2}, E::Int64, {2}, {1}, E::Int64, {1, 4, 9, 16}},
        {F::Pow, E::Float64, {4, 0}, {2}, E::Float64, {0.5, -1}, {2}, E::Float64, {2, inf}},
    };
    for (const Case& c : cases) {
        CAPTURE(static_cast<int>(c.op));
        // Values go in flat, with their element count as the only dimension, so broadcasting must
        // work from the shapes passed beside them.
        const Bulk r = binary_fold(c.op, of_type(c.ta, c.a, {static_cast<int64_t>(c.a.size())}), c.sa,
                                   of_type(c.tb, c.b, {static_cast<int64_t>(c.b.size())}), c.sb);
        CHECK(r.element_type() == c.result);
        CHECK(r.dims() == std::vector<int64_t>{static_cast<int64_t>(c.expected.size())});
        CHECK_MESSAGE(same_numbers(numbers_of(r), c.expected), "got " << numbers_of(r).size() << " numbers");
    }
}

TEST_CASE("value folds: two-input folds refuse what numpy refuses") {
    using F = BinaryFold;
    const Bulk two(std::vector<double>{1, 2}), four(std::vector<double>{1, 2, 3, 4});
    CHECK_FAILS_WITH(binary_fold(F::Add, two, {2}, four, {4}), ErrorKind::Value,
                     "operands could not be broadcast together with shapes (2,) (4,)");
    // Shapes [3] and [2] couldn't broadcast either, but the message expected is the reshape one:
    // the check that a value fills its shape comes first.
    CHECK_FAILS_WITH(binary_fold(F::Mul, two, {3}, two, {2}), ErrorKind::Value, "cannot reshape array of size 2");
    const Bulk flags = Bulk(std::vector<uint8_t>{1, 0}).typed(ElementType::Bool);
    CHECK_FAILS_WITH(binary_fold(F::Sub, flags, {2}, flags, {2}), ErrorKind::Type, "numpy boolean subtract");
    const Bulk ints(std::vector<int64_t>{2, 3}), minus(std::vector<int64_t>{-1});
    // Only integers are refused a negative exponent; the Float64 row above raises 0 to -1 and gets
    // infinity.
    CHECK_FAILS_WITH(binary_fold(F::Pow, ints, {2}, minus, {1}), ErrorKind::Value,
                     "Integers to negative integer powers are not allowed.");
}

TEST_CASE("value folds: one-input folds keep integers where numpy does and round in binary32 where asked") {
    using E = ElementType;
    using U = UnaryFold;
    const double inf = INFINITY, nan = NAN;
    struct Case {
        U op;
        E type;
        std::vector<double> x;
        E result;
        std::vector<double> expected;
    };
    // Sqrt of 2 expects 1.4142135381698608, the binary32 result widened to double, where a
    // binary64 root would be 1.4142135623730951; Rsqrt of 3 is likewise computed in float. Relu6,
    // Square and Neg keep Int64, while Sigmoid and Reciprocal turn it into Float64. Sigmoid must
    // reach exactly 0 and 1 at -1000 and 1000 without yielding NaN, and LogicalNot treats NaN as
    // true.
    const Case cases[] = {
        {U::Relu, E::Float64, {-1.5, 0.0, 2.0, nan}, E::Float64, {0.0, 0.0, 2.0, nan}},
        {U::Relu6, E::Float64, {-1.0, 3.0, 7.5, nan}, E::Float64, {0.0, 3.0, 6.0, nan}},
        {U::Relu6, E::Int64, {-3, 4, 9}, E::Int64, {0, 4, 6}},
        {U::Abs, E::Float64, {-2.0, 3.0}, E::Float64, {2.0, 3.0}},
        {U::Sigmoid, E::Int64, {0}, E::Float64, {0.5}},
        {U::Sigmoid, E::Float64, {-1000.0, 1000.0}, E::Float64, {0.0, 1.0}},
        {U::Tanh, E::Float64, {0.0}, E::Float64, {0.0}},
        {U::Sqrt, E::Float64, {4.0, 2.0, -1.0}, E::Float64, {2.0, 1.4142135381698608, nan}},
        {U::Reciprocal, E::Int64, {2, 4}, E::Float64, {0.5, 0.25}},
        {U::Reciprocal, E::Float64, {0.0, -0.0}, E::Float64, {inf, -inf}},
        {U::Log, E::Float64, {1.0, 0.0, -1.0}, E::Float64, {0.0, -inf, nan}},
        {U::Rsqrt, E::Float64, {4.0, 0.0, 3.0}, E::Float64,
         {0.5, inf, static_cast<double>(1.0f / std::sqrt(3.0f))}},
        {U::Square, E::Int64, {-3, 4}, E::Int64, {9, 16}},
        {U::Square, E::Float64, {1.5}, E::Float64, {2.25}},
        {U::Neg, E::Int64, {1, -2}, E::Int64, {-1, 2}},
        {U::Neg, E::Float64, {0.0}, E::Float64, {-0.0}},
        {U::LogicalNot, E::Float64, {0, 1.5, -2, 0.0, nan}, E::Bool, {1, 0, 0, 1, 0}},
        {U::LogicalNot, E::Bool, {1, 0}, E::Bool, {0, 1}},
    };
    for (const Case& c : cases) {
        CAPTURE(static_cast<int>(c.op));
        const Bulk r = unary_fold(c.op, of_type(c.type, c.x, {static_cast<int64_t>(c.x.size())}));
        CHECK(r.element_type() == c.result);
        // The sign-aware comparison matters here: plain equality would let Neg of 0.0 return 0.0
        // unnoticed.
        CHECK(same_numbers(numbers_of(r), c.expected));
    }
    // the value's dims are kept
    CHECK(unary_fold(U::Neg, Bulk(std::vector<double>{1, 2, 3, 4, 5, 6}, {2, 3})).dims() == std::vector<int64_t>{2, 3});
}
