// numeric_support's core: quantisation, scale words, shape helpers and histogram names.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "numeric/numeric_support/histogram.hpp"
#include "numeric/numeric_support/quantize.hpp"
#include "numeric/numeric_support/shapes.hpp"
#include "test_support.hpp"

using namespace npu;

TEST_CASE("quantize clamps to the signed range and rounds ties to even") {
    struct Case {
        double value, scale;
        int bits;
        int64_t out;
    };
    const Case cases[] = {
        {1.0, 0.5, 8, 2},     {0.25, 0.5, 8, 0},   {0.75, 0.5, 8, 2},   {-0.75, 0.5, 8, -2},
        {100.0, 0.5, 8, 127}, {-100.0, 0.5, 8, -128}, {NAN, 1.0, 8, 127}, {INFINITY, 1.0, 16, 32767},
        {-INFINITY, 1.0, 16, -32768}, {3.5, 0.0, 8, 4}, {2.5, 0.0, 8, 2}, {1e12, 1.0, 32, 2147483647},
        {-1e12, 1.0, 32, -2147483648LL},
    };
    for (const Case& c : cases) {
        CAPTURE(c.value);
        CAPTURE(c.scale);
        int64_t out = 0;
        quantize::quantize(&c.value, 1, c.scale, c.bits, &out);
        CHECK(out == c.out);
    }
}

TEST_CASE("quantize works over a run of values in place order") {
    const std::vector<double> values{0.0, 1.0, 2.0, 3.0, -1.0};
    std::vector<int64_t> out(values.size(), -7);
    quantize::quantize(values.data(), values.size(), 0.25, 4, out.data());
    CHECK(out == std::vector<int64_t>{0, 4, 7, 7, -4});
}

TEST_CASE("float_to_uint gives the nearest single-precision encoding") {
    CHECK(quantize::float_to_uint(1.0) == 0x3F800000u);
    CHECK(quantize::float_to_uint(-2.0) == 0xC0000000u);
    CHECK(quantize::float_to_uint(0.1) == 0x3DCCCCCDu);
    CHECK(quantize::float_to_uint(1e300) == 0x7F800000u);
}

TEST_CASE("simplify_shape drops leading ones and never empties") {
    using S = shapes::Shape;
    struct Case {
        S in, out;
    };
    const Case cases[] = {{{1, 1, 3, 1}, {3, 1}}, {{1, 1}, {1}}, {{}, {1}}, {{2, 1}, {2, 1}}};
    for (const Case& c : cases) CHECK(shapes::simplify_shape(c.in) == c.out);
}

TEST_CASE("need_broadcast compares against the left-padded input shape") {
    using S = shapes::Shape;
    struct Case {
        S input, shape;
        bool need;
    };
    const Case cases[] = {{{2, 3}, {2, 3}, false}, {{3}, {1, 3}, false}, {{3}, {2, 3}, true},
                          {{2, 3}, {3}, true},     {{}, {}, false},      {{1}, {}, false}};
    for (const Case& c : cases) CHECK(shapes::need_broadcast(c.input, c.shape) == c.need);
}

TEST_CASE("axis orders of the PyTorch operators move the channel axis and refuse other ranks") {
    using S = shapes::Shape;
    CHECK(shapes::nhwc_to_nchw({1, 5, 7, 3}) == S{1, 3, 5, 7});
    CHECK(shapes::nchw_to_nhwc({1, 3, 5, 7}) == S{1, 5, 7, 3});
    CHECK(shapes::nxc_to_ncx({2, 9, 4}) == S{2, 4, 9});
    CHECK(shapes::ncx_to_nxc({2, 4, 9}) == S{2, 9, 4});
    for (const S& s : {S{2, 3, 4, 5}, S{1, 1, 6, 8}}) CHECK(shapes::nchw_to_nhwc(shapes::nhwc_to_nchw(s)) == s);
    CHECK_THROWS_WITH(shapes::nhwc_to_nchw({1, 3, 5}), doctest::Contains("nhwc_to_nchw takes a shape of 4"));
    CHECK_THROWS_WITH(shapes::nxc_to_ncx({1, 3, 5, 7}), doctest::Contains("nxc_to_ncx takes a shape of 3"));
}

TEST_CASE("operand shapes: vectors, tensors and the large operand") {
    using S = shapes::Shape;
    struct Case {
        S shape;
        bool vector, tensor;
    };
    const Case cases[] = {{{1, 64}, true, false},        {{2, 64, 1, 1}, true, true}, {{1, 64, 8, 8}, false, true},
                          {{64}, false, false},          {{}, false, false},          {{1, 3, 5}, false, true}};
    for (const Case& c : cases) {
        CHECK(shapes::is_vector(c.shape) == c.vector);
        CHECK(shapes::is_tensor(c.shape) == c.tensor);
    }
    CHECK(shapes::large_operand_index({1, 8, 4, 4}, {1, 8, 1, 1}) == 0);
    CHECK(shapes::large_operand_index({1, 8, 1, 1}, {1, 8, 4, 4}) == 1);
    CHECK(shapes::large_operand_index({2, 3}, {2, 3}) == 0);  // a tie names operand 0
    CHECK_THROWS_WITH(shapes::large_operand_index({1, 3, 4, 4}, {1, 2, 4, 4}), doctest::Contains("broadcasts"));
}

TEST_CASE("histogram file names: one underscore per character, no two weights in one file") {
    CHECK(histogram::sanitise_name("w/1\xC3\xA9_x") == "w_1__x");
    CHECK(histogram::clamp({-5.0, 0.5, 9.0}, -1.0, 1.0) == std::vector<double>{-1.0, 0.5, 1.0});

    histogram::ImageNames names;
    auto numbered = [](int k) { return "a_" + std::to_string(k) + ".jpg"; };
    CHECK(names.claim("a.jpg", "w1", numbered).path == "a.jpg");
    const auto second = names.claim("a.jpg", "w2", numbered);
    CHECK(second.path == "a_1.jpg");
    CHECK(second.displaced_owner == "w1");
    CHECK(names.claim("a.jpg", "w1", numbered).path == "a.jpg");   // the same weight keeps its file
    CHECK(names.claim("a.jpg", "w2", numbered).path == "a_1.jpg");
    CHECK(names.claim("a.jpg", "w3", numbered).path == "a_2.jpg");
}
