// The element-wise arithmetic's plain rules: the convolution form's parameter list and
// choice on the shapes that decide it, and AddN's shape, sum and addition chain.
#include <string>
#include <vector>

#include "firstgen/ops/arith_forms.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;

namespace {

ArithShapes shapes(Dims a, Dims b, Dims out, bool nchw_bias_add = false) {
    return ArithShapes{std::move(a), std::move(b), std::move(out), nchw_bias_add};
}

}  // namespace

TEST_CASE("convolution form: parameter list, data input and choice") {
    struct Case {
        ArithShapes s;
        std::vector<int64_t> para;
        int data_input;
        bool chosen;
    };
    const std::vector<Case> cases = {
        // per-channel vector of NHWC data: one value per element, not the form
        {shapes({1, 4, 4, 8}, {8}, {1, 4, 4, 8}), {1, 16, 8, 1}, 0, false},
        // NCHW BiasAdd: the bias runs along the channels
        {shapes({1, 16, 8, 8}, {16}, {1, 16, 8, 8}, true), {64, 1, 16, 1}, 0, true},
        {shapes({1, 32, 5, 5}, {32}, {1, 32, 5, 5}, true), {25, 1, 32, 1}, 0, false},
        {shapes({1, 32, 6, 6}, {32}, {1, 32, 6, 6}, true), {36, 1, 32, 1}, 0, true},
        // the thresholds: calc_col 9 with arith_ctr 19, 8 never, (30, 20) not, (31, 20)
        {shapes({19, 9}, {19, 1}, {19, 9}), {9, 1, 19, 1}, 0, true},
        {shapes({4, 8}, {4, 1}, {4, 8}), {8, 1, 4, 1}, 0, false},
        {shapes({20, 30}, {20, 1}, {20, 30}), {30, 1, 20, 1}, 0, false},
        {shapes({20, 31}, {20, 1}, {20, 31}), {31, 1, 20, 1}, 0, true},
        // a single-element vector, of shape [1] or []
        {shapes({2, 3, 3}, {1}, {2, 3, 3}), {18, 1, 1, 1}, 0, true},
        {shapes({2, 3, 3}, {}, {2, 3, 3}), {18, 1, 1, 1}, 0, true},
        {shapes({2, 2, 2}, {1}, {2, 2, 2}), {8, 1, 1, 1}, 0, false},
        // the vector first: input 1 is the data
        {shapes({8}, {1, 4, 4, 8}, {1, 4, 4, 8}), {1, 16, 8, 1}, 1, false},
        // an outer agreeing block, inner broadcast with outer rows, a 1 inside the block
        {shapes({2, 4, 4, 8}, {2, 1, 1, 8}, {2, 4, 4, 8}), {1, 16, 8, 2}, 0, false},
        {shapes({3, 5, 7}, {5, 1}, {3, 5, 7}), {7, 3, 5, 1}, 0, false},
        {shapes({3, 1, 5, 7}, {1, 1, 5, 1}, {3, 1, 5, 7}), {7, 3, 5, 1}, 0, false},
        // a further difference after the outer block
        {shapes({2, 3, 4, 5}, {1, 3, 1, 5}, {2, 3, 4, 5}), {}, 0, false},
        // a vector of higher rank walks the data's dimensions only
        {shapes({4, 8}, {1, 1, 8}, {1, 4, 8}), {1, 4, 8, 1}, 0, false},
    };
    for (const Case& c : cases) {
        CAPTURE(dims_text(c.s.input0) + " " + dims_text(c.s.input1));
        const ConvFormParams p = conv_form_params(c.s);
        CHECK(p.para == c.para);
        CHECK(p.data_input == c.data_input);
        CHECK(optimize_by_conv(c.s) == c.chosen);
    }
    // equal counts: input 0 is the data; each input larger somewhere: never the form
    CHECK(conv_form_params(shapes({4, 1}, {1, 4}, {4, 4})).data_input == 0);
    CHECK_FALSE(optimize_by_conv(shapes({4, 1}, {1, 4}, {4, 4})));
    CHECK_FALSE(optimize_by_conv(shapes({36, 1}, {1, 36}, {36, 36})));
}

TEST_CASE("AddN: shape, sum and chain") {
    CHECK(addn_shape("s", {{2, 3}, {2, 3}, {6}}) == Dims{2, 3});
    CHECK_FAILS_WITH(addn_shape("s", {{2, 3}}), ErrorKind::Assertion,
                     "[ERROR] s AddN input_ops error!: its attribute N is 1, where d100 adds 2 inputs or more");
    // an input of another element count would be read past its end
    CHECK_FAILS_WITH(addn_shape("s", {{2, 3}, {2, 2}}), ErrorKind::Assertion,
                     "[ERROR] s AddN input 1 of shape [2, 2] does not hold the 6 elements of input 0's shape [2, 3]");
    const std::vector<double> row = {1, 2, 3, 1, 1, 1};
    CHECK(addn_sum("s", {row, row, row}) == std::vector<double>{3, 6, 9, 3, 3, 3});
    CHECK_FAILS_WITH(addn_sum("s", {row, {1, 2}}), ErrorKind::Assertion, "[ERROR] s AddN input 1 holds 2 values, not 6");
    const std::vector<AddStep> chain = addn_chain(3);
    REQUIRE(chain.size() == 2);
    CHECK((!chain[0].first_is_output && chain[0].second == 1));
    CHECK((chain[1].first_is_output && chain[1].second == 2));
    CHECK(addn_chain(2).size() == 1);
}

TEST_CASE("arithmetic shape step: broadcast shape, device and the BiasAdd checks") {
    const std::string nhwc = "NHWC", nchw = "NCHW";
    struct Case {
        const char* type;
        const std::string* format;
        Dims a, b, shape;
        const char* device;
        bool expand;
    };
    const std::vector<Case> cases = {
        {"Add", nullptr, {2, 3}, {2, 3}, {2, 3}, "npu", false},
        // a vector as long as the matrix rows: row by row on the NPU, whichever comes first
        {"Add", nullptr, {2, 3}, {3}, {2, 3}, "npu", false},
        {"Sub", nullptr, {3}, {2, 3}, {2, 3}, "npu", false},
        // [1, n] against [m, n] is no row vector
        {"Mul", nullptr, {1, 3}, {2, 3}, {2, 3}, "cpu_npu", false},
        {"Add", nullptr, {2, 3}, {1}, {2, 3}, "cpu_npu", false},
        {"Add", nullptr, {2, 3, 3}, {1}, {2, 3, 3}, "cpu_npu_cpu", true},
        {"BiasAdd", &nhwc, {1, 8, 8, 16}, {16}, {1, 8, 8, 16}, "cpu_npu", false},
        {"BiasAdd", &nhwc, {4, 16}, {16}, {4, 16}, "npu", false},
        {"BiasAdd", &nchw, {1, 16, 8, 8}, {16}, {1, 16, 8, 8}, "cpu_npu_cpu", true},
        // no data format: no channel check, the bias along the last dimension
        {"BiasAdd", nullptr, {1, 16, 8, 8}, {8}, {1, 16, 8, 8}, "cpu_npu", false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.type);
        CAPTURE(dims_text(c.a));
        const ArithChoice choice = arith_choice("op", c.type, c.format, c.a, c.b, "npu");
        CHECK(choice.shape == c.shape);
        CHECK(choice.device == c.device);
        CHECK(choice.need_expand == c.expand);
    }
    CHECK_FAILS_WITH(arith_choice("b", "BiasAdd", &nhwc, {1, 8, 8, 16}, {8}, "npu"), ErrorKind::Assertion,
                     "[ERROR] b BiasAdd input shape error: the bias of shape [8] must hold one value per channel of "
                     "the data of shape [1, 8, 8, 16] (NHWC, channels on axis -1)");
    CHECK_FAILS_WITH(arith_choice("b", "BiasAdd", &nchw, {1, 16, 8, 8}, {8}, "npu"), ErrorKind::Assertion,
                     "[ERROR] b BiasAdd input shape error: the bias of shape [8] must hold one value per channel of "
                     "the data of shape [1, 16, 8, 8] (NCHW, channels on axis -3)");
    CHECK_FAILS_WITH(arith_choice("b", "BiasAdd", &nchw, {8, 8}, {8}, "npu"), ErrorKind::Assertion,
                     "[ERROR] b BiasAdd input shape error: the bias of shape [8] must hold one value per channel of "
                     "the data of shape [8, 8] (NCHW, channels on axis -3)");
    CHECK_FAILS_WITH(arith_choice("b", "BiasAdd", &nhwc, {4, 16}, {1, 16}, "npu"), ErrorKind::Assertion,
                     "[ERROR] b BiasAdd dim must be 1");
    CHECK_FAILS_WITH(arith_choice("a", "Add", nullptr, {2, 3}, {4}, "npu"), ErrorKind::Value, "broadcasting error");
}
