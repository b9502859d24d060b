// Integer arithmetic, Range, Pack / ConcatV2 and MatMul over constants: int32 wrapping, floor
// division of negative operands, what is left to TensorFlow (a division by zero, a Range it
// refuses, shapes that do not join), and the elements' order of a join.
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/graphdef_rewrite_core/constant_structure.hpp"
#include "platform/graphdef_rewrite_core/shape_rules.hpp"
#include "test_support.hpp"

using namespace npu::graphdef_rewrite;

namespace {
using Ints = std::vector<int64_t>;
constexpr int INT32 = 3, INT64 = 9;
IntTensor zero_of(const IntTensor& t) { return IntTensor{t.dtype, {}, {0}}; }
}  // namespace

TEST_CASE("integer arithmetic wraps int32, floors its divisions and leaves a division by zero to TensorFlow") {
    const IntTensor big{INT32, {2}, {int64_t(1) << 30, -7}}, four{INT32, {}, {4}};
    CHECK(integer_arithmetic("Mul", {&big, &four})->values == Ints{0, -28});  // 2^32 wraps to 0
    const IntTensor a{INT32, {4}, {7, -7, 8, -8}}, b{INT32, {4}, {-2, 2, 3, -3}};
    CHECK(integer_arithmetic("FloorDiv", {&a, &b})->values == Ints{-4, -4, 2, 2});
    CHECK(integer_arithmetic("FloorMod", {&a, &b})->values == Ints{-1, 1, 2, -2});
    CHECK(integer_arithmetic("Div", {&a, &b})->values == Ints{-3, -3, 2, 2});  // truncated toward zero
    const IntTensor nought = zero_of(a);
    CHECK_FALSE(integer_arithmetic("Div", {&a, &nought}));
    const IntTensor column{INT32, {2, 1}, {10, 20}}, row{INT32, {3}, {1, 2, 3}};
    const auto sum = integer_arithmetic("AddV2", {&column, &row});
    CHECK(sum->shape == Ints{2, 3});
    CHECK(sum->values == Ints{11, 12, 13, 21, 22, 23});
    const IntTensor zero{INT32, {}, {0}}, wide{INT64, {}, {5}}, least{INT64, {}, {INT64_MIN}}, minus{INT64, {}, {-1}};
    CHECK_FALSE(integer_arithmetic("FloorDiv", {&a, &zero}));
    CHECK_FALSE(integer_arithmetic("Add", {&a, &wide}));  // types differ
    CHECK_FALSE(integer_arithmetic("Mul", {&a, &row}));   // [4] and [3] do not broadcast
    CHECK(integer_arithmetic("FloorDiv", {&least, &minus})->values == Ints{INT64_MIN});
    CHECK(integer_arithmetic("Neg", {&row})->values == Ints{-1, -2, -3});
    CHECK(integer_arity("Exp") == 0);
}

TEST_CASE("a Transpose orders the elements as TensorFlow's kernel does") {
    // [2, 3, 2] by [2, 0, 1]: out[k][i][j] = in[i][j][k]
    const std::vector<int64_t> in{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    CHECK(permuted(in, {2, 3, 2}, {2, 0, 1}) == Ints{0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11});
    CHECK(permuted(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3}, {1, 0}) == std::vector<float>{1, 4, 2, 5, 3, 6});
    CHECK(permuted(std::vector<int64_t>{}, {0, 3}, {1, 0}).empty());
    CHECK(permuted(std::vector<int64_t>{7}, {}, {}) == Ints{7});
    // its shape; a permutation that is no order of the axes is none (TensorFlow refuses it)
    CHECK(permuted_shape({2, 3, 4}, {2, 0, 1}) == Ints{4, 2, 3});
    CHECK_FALSE(permuted_shape({2, 3}, {1, 1}));
    CHECK_FALSE(permuted_shape({2, 3}, {0, 2}));
    CHECK_FALSE(permuted_shape({2, 3}, {-1, 0}));
    CHECK_FALSE(permuted_shape({2, 3}, {0}));
}

TEST_CASE("a Range counts up or down to its limit; one TensorFlow refuses is left to it") {
    CHECK(integer_range(INT32, 0, 7, 2, 100)->values == Ints{0, 2, 4, 6});
    CHECK(integer_range(INT64, 10, 1, -3, 100)->values == Ints{10, 7, 4});
    CHECK(integer_range(INT32, 3, 3, 1, 100)->shape == Ints{0});
    CHECK_FALSE(integer_range(INT32, 0, 5, 0, 100));
    CHECK_FALSE(integer_range(INT32, 5, 0, 1, 100));
    CHECK_FALSE(integer_range(INT32, 0, 1000, 1, 999));  // larger than the folding takes
    CHECK(range_size(0, 7, 2) == 4);
    CHECK(range_size(INT64_MIN, INT64_MAX, INT64_MAX) == 3);  // the span counted without overflow
    CHECK_FALSE(range_size(0, 1, -1));
}

TEST_CASE("Pack and ConcatV2 join their parts' elements along the axis") {
    const Ints a{1, 2, 3}, b{4, 5, 6};
    const Ints shape{3};
    auto stacked = joined_shape({&shape, &shape}, -1, true);
    CHECK(stacked->first == Ints{3, 2});
    CHECK(joined<int64_t>({&a, &b}, {&shape, &shape}, stacked->second) == Ints{1, 4, 2, 5, 3, 6});
    CHECK(joined<int64_t>({&a, &b}, {&shape, &shape}, joined_shape({&shape, &shape}, 0, true)->second) ==
          Ints{1, 2, 3, 4, 5, 6});
    const Ints left{2, 1}, right{2, 2};
    const std::vector<float> l{1, 2}, r{3, 4, 5, 6};
    auto along = joined_shape({&left, &right}, 1, false);
    CHECK(along->first == Ints{2, 3});
    CHECK(joined<float>({&l, &r}, {&left, &right}, along->second) == std::vector<float>{1, 3, 4, 2, 5, 6});
    CHECK_FALSE(joined_shape({&left, &right}, 0, false));  // columns differ
    CHECK_FALSE(joined_shape({&left, &right}, 0, true));   // Pack of unequal shapes
    CHECK_FALSE(joined_shape({&shape}, 2, true));
}

TEST_CASE("a MatMul rounds each sum once, transposes as its attributes say and gives a zero state zeros") {
    const FloatTensor a{{2, 2}, {1.0f, 1e-8f, 0.0f, 0.0f}}, b{{2, 2}, {1.0f, 2.0f, 1.0f, -3.0f}};
    const auto product = matrix_product(a, b, false, false);
    // 1 + 1e-8 rounds to 1 once; the zero row gives +0
    CHECK(product->values == std::vector<float>{1.0f, 2.0f, 0.0f, 0.0f});
    CHECK_FALSE(std::signbit(product->values[3]));
    const auto transposed = matrix_product(b, b, true, false);  // b^T b
    CHECK(transposed->values == std::vector<float>{2.0f, -1.0f, -1.0f, 13.0f});
    // [2,3] x [3,2] with the second factor stored [2,3] under transpose_b, and both stored
    // transposed: the product numpy gives, [[14, 32], [32, 77]]
    const FloatTensor m{{2, 3}, {1, 2, 3, 4, 5, 6}}, mt{{3, 2}, {1, 4, 2, 5, 3, 6}};
    const std::vector<float> gram{14, 32, 32, 77};
    CHECK(matrix_product(m, m, false, true)->values == gram);
    CHECK(matrix_product(mt, mt, true, false)->values == gram);
    CHECK(matrix_product(mt, m, true, true)->values == gram);
    // a subnormal factor reads as zero
    CHECK(matrix_product(FloatTensor{{1, 1}, {1e-40f}}, FloatTensor{{1, 1}, {1e30f}}, false, false)->values ==
          std::vector<float>{0.0f});
    CHECK_FALSE(matrix_product(a, FloatTensor{{3, 1}, {1, 2, 3}}, false, false));
}
