// Constant arithmetic: broadcast shapes and the element each result reads, what is left to
// TensorFlow, Rsqrt and Reciprocal computed the same on every machine, and denormals
// flushed as TensorFlow's kernels flush them.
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
    CHECK_FALSE(constant_result_shape("Exp", {{3}}));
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

    // Rsqrt and Reciprocal: IEEE arithmetic, the same on every machine; zeros give
    // infinities of their sign, a denormal reads as zero, a negative gives NaN
    FloatTensor r{{6}, {4.0f, 0.25f, 0.0f, -0.0f, tiny, -1.0f}};
    auto root = evaluate_constant("Rsqrt", {&r});
    auto inv = evaluate_constant("Reciprocal", {&r});
    REQUIRE((root && inv));
    CHECK(root->values[0] == 0.5f);
    CHECK(root->values[1] == 2.0f);
    CHECK((std::isinf(root->values[2]) && root->values[2] > 0));
    CHECK((std::isinf(root->values[3]) && root->values[3] < 0));
    CHECK((std::isinf(root->values[4]) && root->values[4] > 0));
    CHECK(std::isnan(root->values[5]));
    CHECK(inv->values == std::vector<float>{0.25f, 4.0f, INFINITY, -INFINITY, INFINITY, -1.0f});
    // 1/sqrt rounded once: within half a step of the exact value on a spread of inputs
    FloatTensor spread{{1000}, std::vector<float>(1000)};
    for (int i = 0; i < 1000; ++i) spread.values[static_cast<size_t>(i)] = std::ldexp(1.0f + i / 997.0f, i % 200 - 100);
    auto roots = evaluate_constant("Rsqrt", {&spread});
    REQUIRE(roots);
    for (size_t i = 0; i < spread.values.size(); ++i) {
        const long double exact = 1.0L / std::sqrt(static_cast<long double>(spread.values[i]));
        const float got = roots->values[i];
        const long double step = static_cast<long double>(std::nextafter(got, INFINITY)) - got;
        CHECK(std::fabs(static_cast<long double>(got) - exact) <= step * 0.5L);
    }

    FloatTensor bad{{2}, {1}};  // fewer values than its shape holds
    CHECK_FALSE(evaluate_constant("Neg", {&bad}));
}
