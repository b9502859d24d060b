// The input-shape check of the PyTorch driver (torch_driver/input_shape_check): the count of
// shapes given and the dimensions a graph reads back as sizes.
#include "test_support.hpp"
#include "torch/torch_driver/input_shape_check.hpp"

using namespace npu;
using namespace npu::torch_driver;

TEST_CASE("a shape is given for every input of the model, no more and no fewer") {
    check_input_count({"x"}, 1);
    check_input_count({}, 0);
    CHECK_FAILS_WITH(check_input_count({"x", "h"}, 1), ErrorKind::Assertion,
                     "[ERROR] the model has 2 inputs (x, h), --input gives 1: give each with --input NAME=DIM,DIM,...");
    CHECK_FAILS_WITH(check_input_count({"x"}, 3), ErrorKind::Assertion, "[ERROR] the model has 1 input (x), --input gives 3");
    CHECK_FAILS_WITH(check_input_count({}, 1), ErrorKind::Assertion, "the model has 0 inputs (), --input gives 1");
}

TEST_CASE("the dimensions a graph reads back as sizes, counted from either end") {
    struct Case {
        SizeReads reads;
        size_t rank;
        std::vector<bool> read;
    };
    const Case cases[] = {
        {{false, {0}}, 3, {true, false, false}},
        {{false, {-1}}, 3, {false, false, true}},
        {{false, {1, -3}}, 3, {true, true, false}},
        {{false, {3, -4}}, 3, {false, false, false}},  // beyond the rank: none of its dimensions
        {{true, {}}, 2, {true, true}},                 // the whole size read
        {{false, {}}, 0, {}},
    };
    for (const Case& c : cases) CHECK(read_dimensions(c.reads, c.rank) == c.read);

    // a dimension read back is free in the check of the traced shapes
    TracedInput in{"x", std::vector<int64_t>{1, 16, 4}, read_dimensions({false, {-1}}, 3), {1, 16, 9}};
    check_traced_inputs({in}, "--input");
    in.given = {2, 16, 9};
    CHECK_THROWS_WITH(check_traced_inputs({in}, "--input"),
                      "[ERROR] --input x=2,16,9: the model was traced with x of shape [1, 16, 4], which fixes dimension 0 "
                      "at 1: trace the model with the shape it is compiled for");
}
