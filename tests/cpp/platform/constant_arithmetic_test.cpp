// Constant arithmetic: broadcast shapes and the element each result reads, what is left to
// TensorFlow, and denormals flushed as TensorFlow's kernels flush them.
#include <cmath>
#include <vector>

#include "platform/graphdef_rewrite_core/constant_arithmetic.hpp"
#include "test_support.hpp"

using namespace npu::graphdef_rewrite;

TEST_CASE("constant arithmetic broadcasts as TensorFlow's binary operations") {
    using Shape = std::vector<int64_t>;
    CHECK(constant_result_shape("Mul", {{4, 1, 3}, {5, 1}}) == Shape{4, 5, 3});
    CHECK(constant_result_shape("Add", {{}, {2, 3}}) == Shape{2, 3});
    CHECK(constant_result_shape("Sqrt", {{0, 7}}) == Shape{0, 7});
    CHECK_FALSE(constant_result_shape("Mul", {{2, 3}, {4}}));
    CHECK_FALSE(constant_result_shape("Add", {{3}}));
    CHECK_FALSE(constant_result_shape("Rsqrt", {{3}}));
    CHECK(constant_arity("SquaredDifference") == 2);
    CHECK(constant_arity("Neg") == 1);
    CHECK(constant_arity("Exp") == 0);
    if (!constant_arithmetic_available()) return;

    // [2, 1, 3] - [2, 1]: out[i][j][k] = a[i][0][k] - b[j][0]
    FloatTensor a{{2, 1, 3}, {1, 2, 3, 4, 5, 6}}, b{{2, 1}, {10, 20}};
    auto out = evaluate_constant("Sub", {&a, &b});
    REQUIRE(out);
    CHECK(out->shape == std::vector<int64_t>{2, 2, 3});
    CHECK(out->values == std::vector<float>{-9, -8, -7, -19, -18, -17, -6, -5, -4, -16, -15, -14});

    // a denormal reads as zero and a tiny result is written as zero
    const float tiny = 1e-40f;
    FloatTensor d{{3}, {tiny, 1e-20f, 3.0f}}, e{{3}, {1.0f, 1e-20f, tiny}};
    auto q = evaluate_constant("Mul", {&d, &e});
    REQUIRE(q);
    CHECK(q->values == std::vector<float>{0.0f, 0.0f, 0.0f});
    auto s = evaluate_constant("RealDiv", {&e, &d});
    REQUIRE(s);
    CHECK(std::isinf(s->values[0]));
    CHECK(s->values[1] == 1.0f);

    FloatTensor bad{{2}, {1}};  // fewer values than its shape holds
    CHECK_FALSE(evaluate_constant("Neg", {&bad}));
}
