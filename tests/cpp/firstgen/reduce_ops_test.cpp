// The reductions' hooks on hand-built operators, without an interpreter: the shape over the
// axes a constant names (kept or dropped), numpy's value of known data worked out here by
// hand, the refusals that name the node, and the command step writing its chain through the
// stand-in library (the block reductions' words are reduce_writes_test.cpp's).
#include <string>
#include <vector>

#include "firstgen/ops/ops_reduce.hpp"
#include "hand_built.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;

namespace {

using Compile = StandinCompile;

template <class T>
T& reduction(Compile& c, const char* name, const char* type, Operator& data, const Dims& axes, bool keep) {
    auto& op = family_op<T>(c.g, name, type, 2);
    op.keep_dims_ = keep;
    c.feed(op, {&data, &integers_of(c.g, (std::string(name) + "/axes").c_str(), axes)});
    return op;
}

}  // namespace

TEST_CASE("a reduction of known data is numpy's, over the axes its constant names") {
    struct Case {
        const char* type;
        Dims axes;
        bool keep;
        Dims shape;
        std::vector<double> value;
    };
    // data [2,3] = 0 .. 5: rows (0,1,2), (3,4,5)
    const std::vector<Case> cases = {
        {"Sum", {1}, false, {2}, {3, 12}},
        {"Sum", {-1}, true, {2, 1}, {3, 12}},
        {"Mean", {0}, false, {3}, {1.5, 2.5, 3.5}},
        {"Max", {0, 1}, false, {}, {5}},
        {"Min", {1}, true, {2, 1}, {0, 3}},
        {"Prod", {0}, false, {3}, {0, 4, 10}},
    };
    for (const Case& k : cases) {
        CAPTURE(k.type);
        Compile c;
        Operator& data = constant(c.g, "x", {2, 3}, 1.0);
        auto& op = reduction<OpsReduce>(c, "r", k.type, data, k.axes, k.keep);
        REQUIRE(op.gen_shape());
        CHECK(*op.shape_ == k.shape);
        CHECK(op.size_ == output_bytes(op, k.shape));
        op.prepare_content();
        REQUIRE(op.is_content_prepared_);
        CHECK(op.value_state.value().get()->doubles() == k.value);
    }
}

TEST_CASE("a reduction refuses an axis list it cannot plan, naming the node") {
    const std::vector<std::pair<Dims, const char*>> cases = {
        {{1, -1}, "Reduce axis -1 names dimension 1 again"},
        {{2}, "Reduce axis 2 is out of range for data of rank 2"},
    };
    for (const auto& [axes, fragment] : cases) {
        Compile c;
        Operator& data = constant(c.g, "x", {2, 3}, 1.0);
        auto& op = reduction<OpsReduce>(c, "net/sum", "Sum", data, axes, false);
        CHECK_FAILS_WITH(op.gen_shape(), ErrorKind::Assertion, std::string("[ERROR] net/sum ") + fragment);
    }
}

TEST_CASE("a run-time reduction writes its chain and keeps the record; a product refuses commands") {
    Compile c;
    Operator& data = model_input(c.g, "x", {4, 6});
    auto& sum = reduction<OpsReduce>(c, "s", "Sum", data, {1}, false);
    REQUIRE(sum.gen_shape());
    CHECK(*sum.shape_ == Dims{4});
    sum.io_type_ = "mid";
    sum.confirm_cpu_addr_type();
    sum.write_op_cmd(false);
    CHECK(sum.div_first_ == false);
    CHECK(sum.addr_para_.npu_size > 0);
    CHECK(sum.addr_para_.npu_offs == 32);  // the chain starts where the NPU area ended
    CHECK(sum.addr_para_.cpu_size == 4 * 2);

    auto& prod = reduction<OpsProd>(c, "p", "Prod", data, {1}, false);
    REQUIRE(prod.gen_shape());
    // the NPU reduces by no product: the refusal names the run-time input and why
    CHECK_FAILS_WITH(prod.calc_common_addr(false), ErrorKind::Assertion,
                     "[ERROR] p Prod of run-time data: its input 'x' is computed when the model runs, not known when it "
                     "compiles, and the NPU has no product reduction (it reduces by Sum, Mean, Max, Min, All and Any "
                     "alone)");
}
