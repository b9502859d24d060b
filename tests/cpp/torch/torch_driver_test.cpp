// torch_driver's core: how a model input is held on the NPU, and the kinds the driver records.
#include "test_support.hpp"
#include "torch/torch_driver/input_layout.hpp"

using namespace npu;
using namespace npu::torch_driver;

TEST_CASE("an input keeps the model's layout unless it arrives channels last") {
    const InputLayout kept = input_layout("x", {1, 3, 8, 8}, false);
    CHECK(kept.npu_shape == Shape{1, 3, 8, 8});
    CHECK_FALSE(kept.transpose_dim.has_value());
    CHECK(input_layout("x", {7}, false).npu_shape == Shape{7});

    const InputLayout image = input_layout("x", {1, 3, 8, 5}, true);
    CHECK(image.npu_shape == Shape{1, 8, 5, 3});
    CHECK(*image.transpose_dim == Shape{0, 3, 1, 2});
    const InputLayout sequence = input_layout("x", {2, 3, 5}, true);
    CHECK(sequence.npu_shape == Shape{2, 5, 3});
    CHECK(*sequence.transpose_dim == Shape{0, 2, 1});

    CHECK_THROWS_WITH(input_layout("x", {2, 3}, true),
                      "[ERROR] model input x is declared channel last, but its shape [2, 3] has neither 3 nor 4 "
                      "dimensions");
    CHECK_THROWS_WITH(input_layout("y", {1, 0, 4}, false), "[ERROR] model input y: shape [1, 0, 4] has a dimension below 1");
}

TEST_CASE("the driver records constants, attribute reads, lists and tuples itself") {
    for (const char* kind : {"prim::Constant", "prim::GetAttr", "prim::ListConstruct", "prim::ListUnpack",
                             "prim::TupleConstruct", "prim::TupleUnpack"})
        CHECK(is_structural_kind(kind));
    for (const char* kind : {"prim::If", "prim::Loop", "aten::detach", "prim::NumToTensor", ""})
        CHECK_FALSE(is_structural_kind(kind));
}
