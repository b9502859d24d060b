// The convolution plans for both front ends' attributes: the width-channel merge (TensorFlow's
// HWIO filter and PyTorch's OIHW one give one merged filter), and the depthwise sequence's
// buffers and operands, a buffer's address asked only where the sequence reads it.
#include "common/address_spaces.hpp"
#include "lowering/ops/conv.hpp"
#include "tensorflow/graph_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::lower::ops;
using graph_test::Graph;

TEST_CASE("conv plan: the width folds into the channels when the filter steps over whole columns") {
    struct Case {
        MergeWindow w;
        bool merges;
    };
    const Case cases[] = {
        {{2, 2, 32, 1, 1, 0, 0}, true},   // a 2-wide filter stepping 2 over 32 columns
        {{1, 1, 7, 1, 1, 0, 0}, true},    // a pointwise filter
        {{3, 2, 32, 1, 1, 0, 0}, false},  // overlapping steps
        {{2, 2, 31, 1, 1, 0, 0}, false},  // a column left over
        {{2, 2, 32, 2, 1, 0, 0}, false},  // dilated
        {{2, 2, 32, 1, 1, 0, 1}, false},  // padded on the right
    };
    for (const Case& c : cases) {
        CAPTURE(c.w.kernel_width);
        CAPTURE(c.w.in_width);
        CHECK(merges_width_channel(c.w) == c.merges);
    }
    // TensorFlow's HWIO [3, 2, 3, 8] and PyTorch's OIHW [8, 3, 3, 2]: one merged filter.
    CHECK(merged_filter_shape("HWIO", {3, 2, 3, 8}) == ir::Shape{3, 1, 6, 8});
    CHECK(merged_filter_shape("OIHW", {8, 3, 3, 2}) == ir::Shape{8, 6, 3, 1});
    CHECK(instr::generator_shape(instr::WeightOrder::OIHW, merged_filter_shape("OIHW", {8, 3, 3, 2})) ==
          merged_filter_shape("HWIO", {3, 2, 3, 8}));
    CHECK(merged_data_shape({1, 32, 32, 3}, 2) == ir::Shape{1, 32, 16, 6});
    CHECK_FAILS_WITH(merged_filter_shape("HWCM", {3, 3, 1, 1}), ErrorKind::Assertion, "[BUG]");
    lower::ConvWindow w;
    w.stride_width = 2;
    w.stride_height = 2;
    const lower::ConvWindow m = merged_window(w);
    CHECK((m.stride_width == 1 && m.stride_height == 2));
}

TEST_CASE("conv plan: the depthwise buffers, and no buffer's address asked for that the sequence does not read") {
    struct Case {
        const char* what;
        int64_t channels, multiplier;
        bool separate;
        DepthwiseBuffers buffers;
    };
    // out 200 bytes, input 500
    const Case cases[] = {
        {"several channels: the planar input in the output buffer", 4, 1, false, {200, 500}},
        {"several channels into DATA_OUT: the planar input behind the result", 4, 2, true, {700, 200}},
        {"one channel, a multiplier: the result in scratch", 1, 4, false, {200, 200}},
        {"one channel, one output: no scratch", 1, 1, false, {0, 200}},
        {"one channel, one output, into DATA_OUT", 1, 1, true, {0, 200}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const DepthwiseBuffers b = depthwise_buffers(c.channels, c.multiplier, 200, 500, c.separate);
        CHECK(b.tmp_size == c.buffers.tmp_size);
        CHECK(b.size == c.buffers.size);

        Graph g;
        ir::Operator& x = g.tensor("x", {1, 6, 6, c.channels}, 0x40, "in");
        ir::Operator& op = g.tensor("dw", {1, 4, 4, c.channels * c.multiplier}, 0x1000, c.separate ? "separate_out" : "");
        Graph::link(op, {&x});
        if (b.tmp_size > 0) op.tmp_addr = 0x4000;
        const lower::DepthwiseOperands d =
            depthwise_operands(op, x, BASE_WEIGHT_ADDR | 0x800, {1, 6, 6, c.channels}, {3, 3, c.channels, c.multiplier},
                               {1, 4, 4, c.channels * c.multiplier}, true, 200);
        CHECK(d.data_addr == (BASE_DATA_IN_ADDR | 0x40));
        CHECK(d.out_addr == ((c.separate ? BASE_DATA_OUT_ADDR : BASE_DATA_ADDR) | 0x1000));
        if (c.channels > 1)
            CHECK(d.planar_addr == (c.separate ? (BASE_DATA_ADDR | (0x4000 + 200)) : (BASE_DATA_ADDR | 0x1000)));
        if (c.channels > 1 || c.multiplier > 1) CHECK(d.result_addr == (BASE_DATA_ADDR | 0x4000));
    }
}
