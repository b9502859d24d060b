// The PyTorch convolutions' hook sequences on hand-built graphs, as the driver runs them:
// the shape step's merge, the weight step's request and layout (the IR's value fields),
// the scratch, and the commands decoded at their addresses with what the request records.
#include <memory>
#include <vector>

#include "commands/instr_gen/field_table.hpp"
#include "commands/instr_gen/tables_mac.hpp"
#include "ir/operator.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/memory_model.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/conv_checks.hpp"
#include "torch/torch_layers/conv_hooks.hpp"
#include "torch/torch_layers/conv_weights.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::torch_ops;
using lowering_test::field;

namespace {

// Drives the convolution hooks in compile order on a small graph: output shape set, request shapes
// recorded, weight laid out, commands written, then the command words and the request record read
// back. The lower::ValueWeights store ties the last two steps together, since the layout fills it
// and the write step takes it, so the layout must come first. The bases have their low 28 bits
// clear, so base | offset equals their sum: DATA | 0x800 is 0x10000800.
constexpr int64_t DATA = 0x10000000, CMD = 0x20000000, DATA_IN = 0x30000000, WEIGHT = 0x60000000;

// A model input of `in` at DATA_IN 0x100, a constant weight of `w` at WEIGHT 0x200 and the
// operator: its output in DATA at 0x800, its scratch at 0x4000, its commands from CMD 0x40.
struct ConvGraph {
    // The operator reaches its inputs through the addresses of its sibling members, so a graph
    // must stay where it was built; a copy's operator would still point into the original.
    ir::Operator data{"data"}, weight{"weight"}, op{"conv"};
    ConvGraph(ir::Shape in, ir::Shape w) {
        data.shape_ = std::move(in);
        data.io_type_ = ir::IoRole::In;
        data.data_addr = 0x100;
        // Counted before w is moved into the weight below; {4, 3, 2, 2} gives 48 values.
        std::vector<float> values(static_cast<size_t>(count_at_least_one(w)));
        // Cycles through seven values from -0.5 to 1.0 in steps of 0.25, each exact in binary.
        for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;
        weight.shape_ = std::move(w);
        ir::write_value(weight, ir::Bulk(values));
        weight.is_content_prepared_ = weight.is_resident_ = true;
        weight.io_type_ = ir::IoRole::Const;
        weight.data_addr = 0x200;
        op.data_addr = 0x800;
        op.cmd_addr = 0x40;
        op.set_input_operators({&data, &weight});
        op.set_graph_context(std::make_shared<lower::CompileContext>());
    }
};

conv::Arrange as_is() {
    return [](const float* v, size_t n) { return std::vector<float>(v, v + n); };
}

// Decodes from word 0, so it fits only a buffer whose first command is the conv2d.
int64_t conv_field(const std::vector<uint32_t>& w, const char* name) {
    return field(w, 0, instr::field_of(instr::tables::CONV2D, name));
}

}  // namespace

TEST_CASE("Conv2d hooks: a 2 x 2 filter stepping 2 folds its width into the channels") {
    ConvGraph g({1, 8, 8, 3}, {4, 3, 2, 2});
    const conv_hooks::Geometry geometry{{2, 2}, {0, 0}, {1, 1}};
    // Without padding the output side is (8 - 2) / 2 + 1 = 4, the same in both directions.
    const conv::ConvShape s = conv::conv2d_shape("conv", *g.data.shape_, *g.weight.shape_, geometry.stride,
                                                 geometry.padding, geometry.dilation);
    REQUIRE(s.merge_width_channel);
    g.op.set_own_shape(s.out);
    CHECK(s.out == ir::Shape{1, 4, 4, 4});

    ir::RequestRecord a;
    conv_hooks::plain_record_shapes(a, false, true, *g.data.shape_, *g.weight.shape_, s.out);
    // Each pair of neighbouring columns becomes one with 3 * 2 = 6 channels, so 8 columns turn
    // into 4. The filter folds the same way, from 2 columns of 3 channels to 1 of 6, and keeps its
    // 48 values.
    CHECK(*a.get<ir::Shape>("data_shape") == ir::Shape{1, 8, 4, 6});
    CHECK(*a.get<ir::Shape>("weight_shape") == ir::Shape{4, 6, 2, 1});
    CHECK(*a.get<std::string>("weight_format") == "OIHW");
    lower::ValueWeights store;
    const ir::Shape plain = conv_hooks::plain_weight(false, *g.weight.shape_);
    // The lambda holds plain by reference and regroups the values to match the shape recorded
    // above; data and filter must be folded alike or the products would pair the wrong values.
    const conv::ConvWeights laid = conv::lay_out_conv_weight(
        g.op, g.weight, nullptr, conv::WeightForm::Conv2d, conv_hooks::plain_request(false, true, *g.weight.shape_),
        [&](const float* v, size_t n) { return conv::merged_width_weights(v, n, plain); }, store,
        *lower::hook_context(g.op));
    CHECK(laid.use == lower::StreamUse::LaysOut);
    CHECK(g.weight.weights_processed_);

    ir::RequestRecord r;
    conv_hooks::plain_write(g.op, false, true, false, geometry, store, r);
    CHECK(g.op.cmd_kinds == std::vector<std::string>{"conv2d"});
    const auto& w = g.op.cmd_words;
    CHECK(conv_field(w, "data_addr") == (DATA_IN | 0x100));
    CHECK(conv_field(w, "weight_addr") == (WEIGHT | 0x200));
    CHECK(conv_field(w, "out_addr") == (DATA | 0x800));
    CHECK(conv_field(w, "data_width") == 4);  // merged columns
    CHECK(conv_field(w, "filter_width") == 1);
    CHECK(conv_field(w, "stride_width") == 1);  // one merged column a step
    // Rows are not merged, so the height keeps the step of 2 that the width lost.
    CHECK(conv_field(w, "stride_height") == 2);
    CHECK(*r.get<int64_t>("cmd_addr") == (CMD | 0x40));
    CHECK(*r.get<int64_t>("stride_width") == 1);
    // The recorded length is the laid-out stream's count from the store, not the raw weight's
    // element count.
    CHECK(*r.get<int64_t>("weight_len") == store.stream_count(g.op, g.weight));

    // Computed at compile time: no commands, nothing recorded.
    ConvGraph folded({1, 8, 8, 3}, {4, 3, 2, 2});
    folded.op.set_own_shape(s.out);
    folded.op.is_content_prepared_ = true;
    ir::RequestRecord none;
    conv_hooks::plain_write(folded.op, false, true, false, geometry, store, none);
    CHECK(folded.op.cmd_words.empty());
    CHECK(none.empty());
}

TEST_CASE("DepthwiseConv hooks: the sequence by channels and multiplier, its scratch asked only when read") {
    struct Case {
        const char* what;
        ir::Shape in, weight, out;
        std::vector<std::string> kinds;
        int64_t tmp;
    };
    // A 3 x 3 filter on a 6 x 6 input leaves 6 - 3 + 1 = 4 on a side. One input channel needs no
    // leading transpose, and one output channel no trailing one. Where a transpose runs, the
    // scratch is the output's size at 2 bytes an element: 128, 64, then 0.
    const Case cases[] = {
        {"four channels", {1, 6, 6, 4}, {4, 1, 3, 3}, {1, 4, 4, 4}, {"transpose", "ds_conv2d", "transpose"}, 4 * 4 * 4 * 2},
        {"one channel, multiplier 2", {1, 6, 6, 1}, {2, 1, 3, 3}, {1, 4, 4, 2}, {"ds_conv2d", "transpose"}, 4 * 4 * 2 * 2},
        {"one channel, multiplier 1", {1, 6, 6, 1}, {1, 1, 3, 3}, {1, 4, 4, 1}, {"ds_conv2d"}, 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        ConvGraph g(c.in, c.weight);
        g.op.set_own_shape(c.out);
        const int64_t own = count_at_least_one(c.out) * 2;
        const lower::ops::DepthwiseBuffers b =
            conv_hooks::depthwise_buffers(g.op, false, c.in, c.weight, own, count_at_least_one(c.in) * 2);
        CHECK(b.tmp_size == c.tmp);
        // Assigned before the write step, which needs the address when the sequence has a
        // transpose.
        if (b.tmp_size > 0) g.op.tmp_addr = 0x4000;
        ir::RequestRecord a;
        conv_hooks::depthwise_record_shapes(a, false, c.in, c.weight, c.out);
        CHECK(*a.get<ir::Shape>("weight_shape") == conv_hooks::depthwise_request(false, c.in, c.weight));
        CHECK_FALSE(*a.get<bool>("compress_enable"));
        lower::ValueWeights store;
        conv::lay_out_conv_weight(g.op, g.weight, nullptr, conv::WeightForm::Depthwise,
                                  conv_hooks::depthwise_request(false, c.in, c.weight), as_is(), store,
                                  *lower::hook_context(g.op));
        ir::RequestRecord r;
        conv_hooks::depthwise_write(g.op, false, false, {{1, 1}, {0, 0}, {1, 1}}, store, own, r);
        CHECK(g.op.cmd_kinds == c.kinds);
        CHECK(*r.get<int64_t>("weight_addr") == (WEIGHT | 0x200));
        // With no trailing transpose the convolution itself must target the operator's output,
        // 0x10000800.
        if (c.kinds.size() == 1) CHECK(*r.get<int64_t>("out_addr") == (DATA | 0x800));  // straight into the output
    }
}
