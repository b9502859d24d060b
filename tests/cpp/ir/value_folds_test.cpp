// Values rearranged and joined over their typed buffers, checked against a reference that
// computes every output element from its unravelled index, for every buffer kind, with
// zero-size and one-element dimensions and negative axes; numpy's promotion pairs; the
// refusals with numpy's texts.
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "ir/value_folds.hpp"
#include "test_support.hpp"

namespace ir = npu::ir;
using ir::Bulk;
using ir::ElementType;
using npu::ErrorKind;
using Dims = std::vector<int64_t>;

namespace {

// An empty shape gives 1, since a zero-dimensional value still holds one element, and a single
// zero extent brings the product to 0.
int64_t count_of(const Dims& d) {
    int64_t n = 1;
    for (int64_t x : d) n *= x;
    return n;
}

// The multi-index of flat element `n` in row-major `dims`.
Dims unravel(int64_t n, const Dims& dims) {
    Dims index(dims.size());
    // Testing before decrementing keeps the unsigned counter from wrapping, and empty dims skip
    // the loop. The last dimension is peeled first: 17 in {2, 3, 4} leaves 17 % 4 = 1, then 4 % 3
    // = 1, then 1 % 2 = 1. A zero extent would divide by zero, so callers may only ask for
    // elements below the output's count.
    for (size_t i = dims.size(); i-- > 0;) {
        index[i] = n % dims[i];
        n /= dims[i];
    }
    return index;
}

// Undoes unravel by folding from the outermost dimension: {1, 1, 1} in {2, 3, 4} goes 1, then 1 *
// 3 + 1 = 4, then 4 * 4 + 1 = 17. Empty dims give 0, the position of a scalar's one element.
int64_t ravel(const Dims& index, const Dims& dims) {
    int64_t n = 0;
    for (size_t i = 0; i < dims.size(); ++i) n = n * dims[i] + index[i];
    return n;
}

// Elements 0, 1, 2, ... (wrapped to the type's range) in a buffer of `type`'s own kind.
Bulk counting(ElementType type, const Dims& dims) {
    const int64_t n = count_of(dims);
    std::vector<double> numbers;
    // Staying below 100 keeps the values exact in Int8 and Float16 alike. The shapes used here
    // hold at most 24 elements, so outside Bool no value repeats and a misplaced element shows up.
    for (int64_t i = 0; i < n; ++i) numbers.push_back(type == ElementType::Bool ? i % 2 : static_cast<double>(i % 100));
    return ir::converted(Bulk(std::vector<double>(numbers), dims).typed(type), type);
}

// Reading every buffer kind back as doubles lets one comparison serve all types, and the small
// values of counting survive that exactly.
std::vector<double> numbers(const Bulk& b) { return b.doubles(); }

const ElementType ALL[] = {ElementType::Bool,  ElementType::UInt8, ElementType::Int8,    ElementType::Int16,
                           ElementType::UInt16, ElementType::Int32, ElementType::Int64, ElementType::Float16,
                           ElementType::Float32, ElementType::Float64};

}  // namespace

TEST_CASE("value folds: numpy's promotion of two element types") {
    using E = ElementType;
    // The output must hold both inputs where a type can: UInt8 with Int8 needs Int16 to reach both
    // 255 and -128. Float16 has 11 significant bits, too few for every 16-bit integer, so those
    // pairs go to Float32, and Int32 with Float32 goes to Float64 for the same reason.
    struct Case {
        E a, b, out;
    };
    // numpy.promote_types on the same pairs
    const Case cases[] = {
        {E::Bool, E::Bool, E::Bool},        {E::Bool, E::UInt8, E::UInt8},       {E::Bool, E::Float16, E::Float16},
        {E::UInt8, E::Int8, E::Int16},      {E::UInt8, E::Int16, E::Int16},      {E::UInt16, E::Int8, E::Int32},
        {E::UInt16, E::Int16, E::Int32},    {E::UInt16, E::Int32, E::Int32},     {E::UInt16, E::Int64, E::Int64},
        {E::UInt8, E::UInt16, E::UInt16},   {E::Int32, E::Int64, E::Int64},      {E::Int8, E::Float16, E::Float16},
        {E::UInt8, E::Float16, E::Float16}, {E::Int16, E::Float16, E::Float32},  {E::UInt16, E::Float16, E::Float32},
        {E::Int32, E::Float16, E::Float64}, {E::Int16, E::Float32, E::Float32},  {E::Int32, E::Float32, E::Float64},
        {E::Int64, E::Float32, E::Float64}, {E::Float16, E::Float32, E::Float32}, {E::Float32, E::Float64, E::Float64},
    };
    for (const Case& c : cases) {
        INFO(std::string(ir::element_type_name(c.a)));
        INFO(std::string(ir::element_type_name(c.b)));
        CHECK(ir::promoted(c.a, c.b) == c.out);
        // Promotion must not depend on operand order, so each pair is listed once and asked both
        // ways.
        CHECK(ir::promoted(c.b, c.a) == c.out);
    }
}

TEST_CASE("value folds: transposes, tiles and joins give the reference's elements in every buffer kind") {
    // Output dimension i is input dimension perm[i], and a negative entry counts from the end, so
    // {-1, -3, 1} at rank 3 means {2, 0, 1}.
    struct Transpose {
        Dims dims, perm;
    };
    const Transpose transposes[] = {
        {{2, 3, 4}, {2, 0, 1}}, {{2, 3, 4}, {-1, -3, 1}}, {{5}, {0}}, {{}, {}},
        {{2, 0, 3}, {2, 1, 0}}, {{1, 3, 1, 2}, {3, 0, 2, 1}}, {{3, 1}, {1, 0}},
    };
    struct Tile {
        Dims dims, reps;
    };
    const Tile tiles[] = {
        {{2, 3}, {2, 1}}, {{2, 3}, {3}}, {{2, 3}, {2, 1, 2}}, {{}, {2, 2}}, {{0, 3}, {2, 2}}, {{2, 3}, {0, 1}},
        {{1, 2, 1}, {3, 1, 4}},
    };
    for (ElementType type : ALL) {
        INFO(std::string(ir::element_type_name(type)));
        for (const Transpose& c : transposes) {
            INFO(npu::list_text(c.dims));
            INFO(npu::list_text(c.perm));
            const Bulk in = counting(type, c.dims);
            const Bulk out = ir::transposed(in, c.perm);
            const int64_t rank = static_cast<int64_t>(c.dims.size());
            Dims want_dims;
            for (int64_t p : c.perm) want_dims.push_back(c.dims[static_cast<size_t>(p < 0 ? p + rank : p)]);
            // Fatal on purpose: the loop below turns flat positions into indexes through
            // want_dims, so with another output shape its lookups would mean nothing.
            REQUIRE(out.dims() == want_dims);
            CHECK(out.element_type() == type);
            // The element type alone does not tell the buffer kind, since Int16 sits in an int32_t
            // buffer, so the kind is compared separately.
            CHECK(out.data().index() == in.data().index());
            const std::vector<double> from = numbers(in), got = numbers(out);
            for (int64_t n = 0; n < out.count(); ++n) {
                const Dims at = unravel(n, want_dims);
                // The permutation is run backwards, from output index to input index. For dims {2,
                // 3, 4} and perm {2, 0, 1} the output is {4, 2, 3}; element 7 is at {1, 0, 1},
                // which puts 1 in source[2], 0 in source[0] and 1 in source[1], so it comes from
                // {0, 1, 1}, flat element 5.
                Dims source(c.dims.size());
                for (size_t i = 0; i < at.size(); ++i)
                    source[static_cast<size_t>(c.perm[i] < 0 ? c.perm[i] + rank : c.perm[i])] = at[i];
                CHECK(got[static_cast<size_t>(n)] == from[static_cast<size_t>(ravel(source, c.dims))]);
            }
        }
        for (const Tile& c : tiles) {
            INFO(npu::list_text(c.dims));
            INFO(npu::list_text(c.reps));
            const Bulk in = counting(type, c.dims);
            const Bulk out = ir::tiled(in, c.reps);
            // The shorter list is padded with leading ones, as numpy does: dims {2, 3} with reps
            // {2, 1, 2} become {1, 2, 3} and give {2, 2, 6}. Leading ones do not change row-major
            // positions, so the padded dims still index the original input.
            Dims dims = c.dims, reps = c.reps;
            while (reps.size() < dims.size()) reps.insert(reps.begin(), 1);
            while (dims.size() < reps.size()) dims.insert(dims.begin(), 1);
            Dims want_dims;
            for (size_t i = 0; i < dims.size(); ++i) want_dims.push_back(dims[i] * reps[i]);
            REQUIRE(out.dims() == want_dims);
            CHECK(out.element_type() == type);
            const std::vector<double> from = numbers(in), got = numbers(out);
            for (int64_t n = 0; n < out.count(); ++n) {
                Dims at = unravel(n, want_dims);
                // Each repeat wraps back into the input. With dims {2, 3} and reps {1, 3}, output
                // element 13 of {2, 9} is at {1, 4}, which wraps to {1, 1}, input element 4. A
                // zero extent never reaches this modulo, because the output then has no elements.
                for (size_t i = 0; i < at.size(); ++i) at[i] %= dims[i];
                CHECK(got[static_cast<size_t>(n)] == from[static_cast<size_t>(ravel(at, dims))]);
            }
        }
    }
}

TEST_CASE("value folds: a join takes each row of every part in turn, in the promoted type") {
    struct Case {
        std::vector<Dims> dims;
        int64_t axis;
        Dims out;
    };
    const Case cases[] = {
        {{{2, 3}, {2, 1}, {2, 0}}, 1, {2, 4}},  {{{2, 3}, {1, 3}}, 0, {3, 3}}, {{{2, 3, 2}, {2, 1, 2}}, -2, {2, 4, 2}},
        {{{0, 2}, {0, 3}}, -1, {0, 5}},        {{{4}}, 0, {4}},                {{{1}, {2}, {3}}, 0, {6}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.axis);
        for (ElementType a : ALL)
            for (ElementType b : ALL) {
                INFO(std::string(ir::element_type_name(a)));
                INFO(std::string(ir::element_type_name(b)));
                std::vector<Bulk> parts;
                // Types alternate by position, so three parts are a, b, a, and a lone part takes
                // only a. That is why the expected type below is plain a for a single part.
                for (size_t i = 0; i < c.dims.size(); ++i) parts.push_back(counting(i % 2 ? b : a, c.dims[i]));
                const Bulk out = ir::concatenated(parts, c.axis);
                REQUIRE(out.dims() == c.out);
                CHECK(out.element_type() == (c.dims.size() > 1 ? ir::promoted(a, b) : a));
                // the reference: output index along the axis picks the part and its row
                const size_t k = static_cast<size_t>(c.axis < 0 ? c.axis + static_cast<int64_t>(c.out.size()) : c.axis);
                const std::vector<double> got = numbers(out);
                for (int64_t n = 0; n < out.count(); ++n) {
                    Dims at = unravel(n, c.out);
                    // Walks along the axis, taking off each part's extent until the index falls
                    // inside one. Joining widths 3, 1 and 0, output {1, 3} loses 3 and lands in
                    // part 1 at {1, 0}. The required output shape is the sum of the extents, so
                    // the walk ends before the parts run out.
                    size_t part = 0;
                    while (at[k] >= c.dims[part][k]) at[k] -= c.dims[part++][k];
                    CHECK(got[static_cast<size_t>(n)] == numbers(parts[part])[static_cast<size_t>(ravel(at, c.dims[part]))]);
                }
            }
    }
}

TEST_CASE("value folds: a rearrangement that moves no element shares its input") {
    // Only dimensions of length one change places, so the row-major order stays the same. Equal
    // data pointers, not just equal values, are what show that no copy was made.
    const Bulk in(std::vector<float>{1, 2, 3}, {1, 3, 1});
    const Bulk moved = ir::transposed(in, {2, 1, 0});
    CHECK(moved.dims() == Dims{1, 3, 1});
    CHECK(moved.as<float>()->data() == in.as<float>()->data());
    // The contrast case: swapping two longer dimensions really reorders, reading the 2 x 3 input
    // column by column.
    const Bulk swapped = ir::transposed(Bulk(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3}), {1, 0});
    CHECK(swapped.doubles() == std::vector<double>{1, 4, 2, 5, 3, 6});
}

TEST_CASE("value folds: conversions widen exactly and refuse a narrowing") {
    // 2^53 + 1 has no double of its own and lies halfway between two, so it rounds to the even
    // one, 2^53. Int64 to Float64 is therefore accepted even where the value is rounded.
    const Bulk big(std::vector<int64_t>{(int64_t(1) << 53) + 1, -3});
    CHECK(ir::converted(big, ElementType::Float64).doubles() == std::vector<double>{9007199254740992.0, -3});
    const Bulk flags = Bulk(std::vector<uint8_t>{1, 0}).typed(ElementType::Bool);
    const Bulk words = ir::converted(flags, ElementType::Int16);
    CHECK(words.element_type() == ElementType::Int16);
    // Int16 has no buffer of its own width here: its elements are held as int32_t.
    CHECK(words.as<int32_t>() != nullptr);
    CHECK(words.doubles() == std::vector<double>{1, 0});
    CHECK_FAILS_WITH(ir::converted(Bulk(std::vector<double>{1.5}), ElementType::Int64), ErrorKind::Value,
                     "would not convert exactly");
}

TEST_CASE("value folds: refusals carry numpy's texts") {
    const Bulk x(std::vector<double>(6, 1.0), {2, 3});
    CHECK_FAILS_WITH(ir::transposed(x, {0}), ErrorKind::Value, "axes don't match array");
    CHECK_FAILS_WITH(ir::transposed(x, {1, 1}), ErrorKind::Value, "repeated axis in transpose");
    CHECK_FAILS_WITH(ir::transposed(x, {0, 2}), ErrorKind::Value, "axis 2 is out of bounds for array of dimension 2");
    CHECK_FAILS_WITH(ir::tiled(x, {-1, 1}), ErrorKind::Value, "negative dimensions are not allowed");
    // y agrees with x in rank and differs only in dimension 1, while z differs in rank, so each
    // reaches its own refusal when joined along axis 0.
    const Bulk y(std::vector<double>(4, 1.0), {2, 2});
    const Bulk z(std::vector<double>(2, 1.0), {2});
    CHECK_FAILS_WITH(ir::concatenated({x, y}, 0), ErrorKind::Value,
                     "all the input array dimensions except for the concatenation axis must match exactly, but along "
                     "dimension 1, the array at index 0 has size 3 and the array at index 1 has size 2");
    CHECK_FAILS_WITH(ir::concatenated({x, z}, 0), ErrorKind::Value,
                     "all the input arrays must have same number of dimensions, but the array at index 0 has 2 "
                     "dimension(s) and the array at index 1 has 1 dimension(s)");
    // At rank 2 the valid axes run from -2 to 1, and the message quotes the axis as it was given,
    // not after adding the rank.
    CHECK_FAILS_WITH(ir::concatenated({x, x}, -3), ErrorKind::Value, "axis -3 is out of bounds for array of dimension 2");
    CHECK_FAILS_WITH(ir::concatenated({Bulk(std::vector<double>{1}, {})}, 0), ErrorKind::Value,
                     "zero-dimensional arrays cannot be concatenated");
    CHECK_FAILS_WITH(ir::concatenated({}, 0), ErrorKind::Value, "need at least one array to concatenate");
    CHECK_FAILS_WITH(ir::strided(x, {2}, {7}, 0), ErrorKind::Value, "leaves its value");
}

TEST_CASE("value folds: reversals and rows taken give the reference's elements in every buffer kind") {
    struct Reverse {
        Dims dims, axes;
    };
    const Reverse reverses[] = {{{2, 3, 4}, {1}}, {{2, 3, 4}, {-1, 0}}, {{5}, {0}}, {{2, 0}, {1}}, {{2, 3}, {}}};
    // The flat list rows is shaped by rows_dims, which replaces the input's first dimension. Empty
    // rows_dims pick one row and drop that dimension, so {3, 2} gives {2}; rows_dims {0} give an
    // empty {0, 2}.
    struct Take {
        Dims dims, rows, rows_dims;
    };
    const Take takes[] = {{{3, 2, 2}, {2, 0, 1, 1}, {2, 2}}, {{4}, {3}, {1}}, {{3, 2}, {1}, {}}, {{2, 0}, {1, 0}, {2}},
                          {{3, 2}, {}, {0}}};
    for (ElementType type : ALL) {
        INFO(std::string(ir::element_type_name(type)));
        for (const Reverse& c : reverses) {
            INFO(npu::list_text(c.dims));
            INFO(npu::list_text(c.axes));
            const Bulk in = counting(type, c.dims);
            const Bulk out = ir::reversed(in, c.axes);
            REQUIRE(out.dims() == c.dims);
            CHECK(out.element_type() == type);
            const std::vector<double> from = numbers(in), got = numbers(out);
            for (int64_t n = 0; n < out.count(); ++n) {
                Dims at = unravel(n, c.dims);
                for (int64_t a : c.axes) {
                    const size_t k = static_cast<size_t>(a < 0 ? a + static_cast<int64_t>(c.dims.size()) : a);
                    // Mirroring is its own inverse, so the same formula leads from output back to
                    // input: on an axis of length 3, index 0 reads 2. Axes are independent, so
                    // their order in the list has no effect.
                    at[k] = c.dims[k] - 1 - at[k];
                }
                CHECK(got[static_cast<size_t>(n)] == from[static_cast<size_t>(ravel(at, c.dims))]);
            }
        }
        for (const Take& c : takes) {
            INFO(npu::list_text(c.dims));
            INFO(npu::list_text(c.rows));
            const Bulk in = counting(type, c.dims);
            const Bulk out = ir::taken(in, c.rows, c.rows_dims);
            Dims want_dims = c.rows_dims;
            want_dims.insert(want_dims.end(), c.dims.begin() + 1, c.dims.end());
            REQUIRE(out.dims() == want_dims);
            CHECK(out.element_type() == type);
            const std::vector<double> from = numbers(in), got = numbers(out);
            const size_t lead = c.rows_dims.size();
            for (int64_t n = 0; n < out.count(); ++n) {
                const Dims at = unravel(n, want_dims);
                // The leading indexes choose an entry of rows, the rest carry over. With rows {2,
                // 0, 1, 1} shaped {2, 2}, output {1, 1, 0, 1} picks rows[3] = 1 and reads {1, 0,
                // 1}. Empty rows_dims ravel to 0, the single row. The braces make a one-element
                // list holding the row, not a list of that length.
                Dims source{c.rows[static_cast<size_t>(ravel(Dims(at.begin(), at.begin() + lead), c.rows_dims))]};
                source.insert(source.end(), at.begin() + static_cast<std::ptrdiff_t>(lead), at.end());
                CHECK(got[static_cast<size_t>(n)] == from[static_cast<size_t>(ravel(source, c.dims))]);
            }
        }
    }
    const Bulk x(std::vector<double>(6, 1.0), {3, 2});
    // Axis -1 is axis 1 at rank 2, so duplicates have to be found after negative axes are
    // resolved.
    CHECK_FAILS_WITH(ir::reversed(x, {1, -1}), ErrorKind::Value, "repeated axis");
    CHECK_FAILS_WITH(ir::reversed(x, {2}), ErrorKind::Value, "axis 2 is out of bounds for array of dimension 2");
    CHECK_FAILS_WITH(ir::taken(x, {3}, {1}), ErrorKind::Index, "index 3 is out of bounds for axis 0 with size 3");
    // Unlike axes, row numbers do not count from the end: -1 is refused just as 3 is, and as an
    // Index error instead of a Value error.
    CHECK_FAILS_WITH(ir::taken(x, {-1}, {1}), ErrorKind::Index, "index -1 is out of bounds for axis 0 with size 3");
    CHECK_FAILS_WITH(ir::taken(Bulk(std::vector<double>{1}, {}), {0}, {1}), ErrorKind::Value,
                     "axis 0 is out of bounds for array of dimension 0");
}
