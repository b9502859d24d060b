// The shape step of the pooling, reduction and upsampling operators on hand-built
// operators, then their scratch and commands: the output's shape and size in the
// compile's element size, what the step hands on, the refusals in their order, and the
// hook chain (shape, scratch, commands) run on the address-space model.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lowering/compile_context.hpp"
#include "lowering/memory_model.hpp"
#include "lowering/reduction.hpp"
#include "torch/torch_layers/pool_commands.hpp"
#include "torch/torch_layers/pool_shapes.hpp"

using namespace npu;
using namespace npu::torch_ops;
using lowering_test::iota_values;
using lowering_test::Memory;
using pool::WindowKind;
using shape_step::Layout;
using shape_step::Shape;

namespace {

constexpr int64_t DATA = 0x10000000, DATA_IN = 0x30000000;
// Entry i names the stored axis that holds the model's axis i. The model's axes are batch,
// channels, height, width, so its channels, axis 1, are stored last, at axis 3.
const Layout NHWC = Shape{0, 3, 1, 2};

// An input of `in` at DATA_IN 0x100 read by `op`, whose output is at DATA 0x800, its
// scratch at DATA 0x4000 and its commands at CMD 0x40.
struct Graph {
    ir::Operator data{"data"}, op{"op"};
    // The output is left without a shape, which lets the refusal cases check that a failed step
    // set nothing. Its role is left at the default, and its results are then looked for in DATA,
    // not DATA_OUT.
    explicit Graph(const Shape& in) {
        data.shape_ = in;
        data.io_type_ = ir::IoRole::In;
        data.data_addr = 0x100;
        op.data_addr = 0x800;
        op.cmd_addr = 0x40;
        op.tmp_addr = 0x4000;
        op.set_input_operators({&data});
    }
};

// The defaults describe the plain window: an empty stride takes the kernel's, with no padding and
// a dilation of 1.
shape_step::WindowFields window(const Shape& kernel, const Shape& stride = {}, const Shape& padding = {0, 0},
                            const Shape& dilation = {1, 1}) {
    return {kernel, stride, padding, dilation};
}

}  // namespace

TEST_CASE("window pooling: the output, its size in the compile's element size, the stride, then its commands") {
    Graph g({1, 8, 8, 16});
    // The step returns the stride it settled on, and writes the shape and size to the operator. 8
    // / 2 = 4 on both axes gives 4 * 4 * 16 = 256 elements, at 2 bytes each when no compile sets
    // another size.
    CHECK(shape_step::window_pool(g.op, g.data, WindowKind::Max, window({2, 2})) == Shape{2, 2});  // none given
    CHECK(*g.op.shape() == Shape{1, 4, 4, 16});
    CHECK(g.op.size_ == 256 * 2);
    auto written = lower::ops::write_pool_commands(g.op, g.data, false, *g.data.shape(), 2, 2);
    REQUIRE(written);
    const auto& f = std::get<lower::PoolForm>(*written);
    CHECK(Shape{f.data_channel_bias_width, f.data_width_bias_width, f.out_channel_bias_width, f.out_width_bias_width} ==
          Shape{16, 8, 16, 4});

    SUBCASE("the size follows FLOAT_SIZE of the operator's compile") {
        auto context = std::make_shared<lower::CompileContext>();
        // The context has to be attached before the shape step runs, because that step computes
        // the size in bytes from it.
        context->sizes.float_size = int64_t{4};
        Graph four({1, 8, 8, 16});
        four.op.set_graph_context(context);
        shape_step::window_pool(four.op, four.data, WindowKind::Max, window({2, 2}, {2, 2}));
        CHECK(four.op.size_ == 256 * 4);
    }
    SUBCASE("an average over 2 x 3 carries the window's area") {
        Graph a({1, 4, 6, 3});
        shape_step::window_pool(a.op, a.data, WindowKind::Average, window({2, 3}, {2, 3}, {0, 0}, {}));
        CHECK(*a.op.shape() == Shape{1, 2, 2, 3});
        auto pooled = lower::ops::write_pool_commands(a.op, a.data, true, *a.data.shape(), 2, 3);
        CHECK(std::get<lower::PoolForm>(*pooled).pool_h_w == 0x4600);  // 6.0
    }
    SUBCASE("a 1 x 1 maximum keeps the shape and copies every element unchanged") {
        Graph one({1, 4, 6, 3});
        shape_step::window_pool(one.op, one.data, WindowKind::Max, window({1, 1}, {1, 1}));
        CHECK(*one.op.shape() == Shape{1, 4, 6, 3});
        auto copied = lower::ops::write_pool_commands(one.op, one.data, false, *one.data.shape(), 1, 1);
        CHECK(std::get<lower::CopyForm>(*copied).shape == Shape{1, 24, 3});
        Memory m;
        m.write(DATA_IN | 0x100, iota_values(72));
        // The returned form is lowered once more into a run of its own, because the memory model
        // executes a run. Comparing its words with the operator's ties what is executed to what
        // was stored.
        lower::CommandRun run(0x40);
        lower::copy(run, std::get<lower::CopyForm>(*copied), lower::Settings{});
        CHECK(run.stream().words() == one.op.cmd_words);
        m.run(run);
        CHECK(m.read(DATA | 0x800, 72) == iota_values(72));
    }
}

TEST_CASE("window pooling refusals, the first failing check in order; nothing is set") {
    struct Case {
        WindowKind kind;
        Shape in;
        shape_step::WindowFields f;
        std::string message;
    };
    const std::string max = "[ERROR] MaxPool operator op: ", avg = "[ERROR] AvgPool2d operator op: ";
    // Rows that break several rules fix the order: padding of 1 with a 16 high window reports the
    // padding, a 16 high window on 8 rows reports the range, and 7 rows with a dilation of 2
    // report the divisibility.
    const std::vector<Case> cases = {
        {WindowKind::Max, {8, 8, 16}, window({2, 2}), max + "input shape must be 4 dimensions."},
        {WindowKind::Max, {1, 8, 8, 16}, window({16, 2}, {}, {1, 1}), "[ERROR] MaxPool operator does not support padding!"},
        {WindowKind::Average, {1, 8, 8, 16}, window({2, 2}, {}, {0, 1}), "[ERROR] AvgPool2d operator does not support padding!"},
        {WindowKind::Max, {1, 8, 8, 16}, window({16, 2}), max + "kernel size must be within the range [1, 15]."},
        {WindowKind::Max, {1, 8, 8, 16}, window({0, 2}), max + "kernel size must be within the range [1, 15]."},
        {WindowKind::Average, {1, 8, 8, 16}, window({1, 1}, {}, {0, 0}, {}), avg + "kernel size should not be both equat to 1"},
        {WindowKind::Max, {1, 8, 8, 16}, window({2, 2}, {1, 1}), max + "kernel size must be equal to stride size."},
        {WindowKind::Max, {1, 7, 8, 16}, window({2, 2}, {}, {0, 0}, {2, 2}),
         max + "input size i_h(i_w) must be divisible by kernel size k_h(k_w)!i_h=7, k_h=2 | i_w=8, k_w=2"},
        {WindowKind::Average, {1, 5, 4, 3}, window({2, 2}, {}, {0, 0}, {}),
         avg + "input size i_h(i_w) must be divisible by kernel size k_h(k_w)!i_h=5, k_h=2 | i_w=4, k_w=2"},
        {WindowKind::Max, {1, 8, 8, 16}, window({2, 2}, {}, {0, 0}, {2, 2}), max + "dilation size must be both equat to 1"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.message);
        Graph g(c.in);
        CHECK_FAILS_WITH(shape_step::window_pool(g.op, g.data, c.kind, c.f), ErrorKind::Assertion, c.message);
        // A refusal must come before the shape is written to the operator, or a caller that
        // handles the error would see a shape that was never accepted.
        CHECK_FALSE(g.op.shape());
    }
    Graph avg_dilated({1, 8, 8, 16});  // the average reads no dilation
    shape_step::window_pool(avg_dilated.op, avg_dilated.data, WindowKind::Average, window({2, 2}, {}, {0, 0}, {2, 2}));
    CHECK(*avg_dilated.op.shape() == Shape{1, 4, 4, 16});
}

TEST_CASE("an input not held channels last is refused, each operator naming itself") {
    for (const char* named : {"Maxpool2d operator", "AvgPool2d operator", "AdaptiveAvgPool2d operator",
                              "UpSampleNearest operator"}) {
        pool::check_channels_last(named, "op", NHWC);
        for (const Layout& layout : {Layout{Shape{0, 2, 3, 1}}, Layout{Shape{0, 3, 1}}, Layout{}})
            CHECK_FAILS_WITH(pool::check_channels_last(named, "op", layout), ErrorKind::Assertion,
                             std::string("[ERROR] ") + named + " op: transpose_dim attribute is wrong!");
    }
}

TEST_CASE("adaptive average pooling: one Reduce Mean pass over the folded whole axes") {
    struct Case {
        Shape output_size, out, axes, folded;
        int64_t axis;
    };
    // Each 1 in the output size averages its axis: height is axis 1, width is axis 2. {1, 1} folds
    // both into 7 * 7 = 49; {1, 7} keeps the width, which folds with the channels into 7 * 512 =
    // 3584.
    for (const Case& c : std::vector<Case>{{{1, 1}, {1, 1, 1, 512}, {1, 2}, {1, 49, 512}, 1},
                                           {{1, 7}, {1, 1, 7, 512}, {1}, {1, 7, 3584}, 1},
                                           {{7, 1}, {1, 7, 1, 512}, {2}, {1, 7, 7, 512}, 2}}) {
        Graph g({1, 7, 7, 512});
        const shape_step::Adaptive a = shape_step::adaptive_pool(g.op, g.data, c.output_size);
        CHECK(*g.op.shape() == c.out);
        CHECK(g.op.size_ == count_at_least_one(c.out) * 2);
        CHECK((a.axes == c.axes && a.passes.shape == c.folded && a.passes.axes == reduce::Axes{c.axis}));
        // The scratch is sized from the passes the shape step handed on. With a single pass there
        // is no result in between, so the total is that pass's own need.
        g.op.tmp_size = commands::reduction_tmp_size(a.passes);
        CHECK(g.op.tmp_size == lower::reduce_tmp_size(c.folded, c.axis));
        REQUIRE(commands::reduction(g.op, g.data, "Mean", a.passes, *g.data.shape()));
        lower::CommandRun expected(0x40);
        lower::ReduceForm one{"Mean", 0, DATA_IN | 0x100, DATA | 0x800, DATA | 0x4000, c.folded, c.axis};
        lower::reduce(expected, one, lower::Settings{});
        CHECK(g.op.cmd_words == expected.stream().words());
    }
    // An entry that is neither 1 nor the input's extent is no mean over a whole axis: the
    // command would leave 7 rows where the shape says 5.
    for (const Shape& size : {Shape{5, 1}, Shape{1, 3}, Shape{2, 2}, Shape{7, 7}}) {
        Graph other({1, 7, 7, 512});
        CHECK_FAILS_WITH(shape_step::adaptive_pool(other.op, other.data, size), ErrorKind::Assertion,
                         "[ERROR] NPU compiler does not support adaptive_avg_pool2d with output_size = " +
                             list_text(size) + ".");
        CHECK_FALSE(other.op.shape());
    }
    Graph column({1, 1, 7, 512});  // one row: [1, 7] is the input's own size, a copy of it
    // The height entry is 1 and so is the height; being 1 is what decides, so axis 1 is still
    // reduced, over a single row.
    CHECK(shape_step::adaptive_pool(column.op, column.data, {1, 7}).axes == reduce::Axes{1});
    Graph three({7, 7, 512});
    CHECK_FAILS_WITH(shape_step::adaptive_pool(three.op, three.data, {1, 1}), ErrorKind::Assertion,
                     "[ERROR] AdaptiveAvgPool2d operator op: input shape must be 4 dimensions.");
    CHECK_FALSE(three.op.shape());
}

TEST_CASE("reductions: axes, output, passes and the layout the output carries") {
    using shape_step::ReduceFields;
    Graph g({2, 3, 4, 5});
    // Axes 0 and 3 go, so {3, 4} remains. For the passes those two kept axes fold into 12, and the
    // last axis is reduced first.
    shape_step::Reduction r = shape_step::reduction(g.op, g.data, ReduceFields{reduce::Axes{0, 3}, false}, false, {}, true);
    CHECK(*g.op.shape() == Shape{3, 4});
    CHECK((r.passes.shape == Shape{2, 12, 5, 1} && r.passes.axes == reduce::Axes{2, 0}));
    CHECK((!r.keeps_input_layout && !r.layout));  // the operator works in the model's layout
    const int64_t s0 = lower::reduce_tmp_size({2, 12, 5, 1}, 2), s1 = lower::reduce_tmp_size({2, 12, 1, 1}, 0);
    CHECK(commands::reduction_tmp_size(r.passes) == s0 + 48 + s1);

    SUBCASE("an input in the NPU's layout: its axes mapped through the permutation") {
        Graph ns({1, 5, 6, 3});
        const Layout nchw = Shape{0, 2, 3, 1};
        // The model's axis 1 is stored axis 2, so the 6 is dropped and {1, 5, 3} is left. The
        // model's remaining axes sat at 0, 3 and 1; with stored axis 2 gone, 3 moves down to 2,
        // which gives the layout {0, 2, 1}.
        r = shape_step::reduction(ns.op, ns.data, ReduceFields{reduce::Axes{1}, false}, true, nchw, false);
        CHECK((r.axes == reduce::Axes{2} && *r.layout == reduce::Axes{0, 2, 1} && *ns.op.shape() == Shape{1, 5, 3}));
        Graph kept({1, 5, 6, 3});
        // Keeping the reduced axis as a 1 keeps the rank, so the input's permutation still
        // describes the output and no new one is returned.
        r = shape_step::reduction(kept.op, kept.data, ReduceFields{reduce::Axes{1}, true}, true, nchw, false);
        CHECK((r.keeps_input_layout && !r.layout && *kept.op.shape() == Shape{1, 5, 1, 3}));
        Graph sorted({1, 5, 6, 3});
        // The identity permutation leaves the axes as they are, so what changes {3, 1} to {1, 3}
        // is the sorting alone.
        r = shape_step::reduction(sorted.op, sorted.data, ReduceFields{reduce::Axes{3, 1}, false}, true, Shape{0, 1, 2, 3}, false);
        CHECK(r.axes == reduce::Axes{1, 3});
    }
    SUBCASE("every axis without keepdim: a scalar with no layout to carry") {
        for (const Shape& in : {Shape{2, 3, 4}, Shape{2, 3, 4, 5}}) {
            Graph all(in);
            // ReduceFields left empty names no axes, which means every axis. That differs from a
            // list that is present but has no entries, which is refused further down. A scalar
            // counts as one element, hence 2 bytes.
            r = shape_step::reduction(all.op, all.data, ReduceFields{}, false, {}, false);
            CHECK((*all.op.shape() == Shape{} && all.op.size_ == 2 && !r.layout));
            CHECK(r.axes.size() == in.size());
        }
    }
    SUBCASE("a mean over [2, 3] of [1, 8, 4, 4] and a negative axis") {
        Graph m({1, 8, 4, 4});
        shape_step::reduction(m.op, m.data, ReduceFields{reduce::Axes{2, 3}, false}, false, {}, true);
        CHECK(*m.op.shape() == Shape{1, 8});
        Graph last({2, 3, 4});
        // A negative axis counts from the end: -1 + 3 = 2. The passes get a trailing 1 after the
        // reduced axis, giving {2, 3, 4, 1}, while the output drops the axis.
        r = shape_step::reduction(last.op, last.data, ReduceFields{reduce::Axes{-1}, false}, false, {}, true);
        CHECK((r.axes == reduce::Axes{2} && r.passes.shape == Shape{2, 3, 4, 1} && *last.op.shape() == Shape{2, 3}));
    }
    SUBCASE("refusals") {
        Graph empty({2, 3});
        CHECK_FAILS_WITH(shape_step::reduction(empty.op, empty.data, ReduceFields{reduce::Axes{}, false}, false, {}, true),
                         ErrorKind::Assertion, "[ERROR] Reduce operator op: the list of dimensions to reduce is empty.");
        Graph five({1, 2, 3, 4, 5});
        CHECK_FAILS_WITH(shape_step::reduction(five.op, five.data, ReduceFields{reduce::Axes{1}, false}, false, {}, true),
                         ErrorKind::Assertion, "[ERROR] Reduce operator op: input shape [1, 2, 3, 4, 5] is not supported.");
        CHECK_FALSE(five.op.shape());
    }
}

TEST_CASE("nearest upsampling: the plan, the scratch, and the plan's commands") {
    Graph g({1, 4, 4, 8});
    const upsample::Plan p = shape_step::upsample(g.op, g.data, 2);
    CHECK((*g.op.shape() == Shape{1, 8, 8, 8} && g.op.size_ == 1024));
    // The channels first grow to 8 * 2 * 2 = 32, one copy for each output pixel an input pixel
    // covers. The second permute's shape puts each factor right after its own axis, so {1, 4, 2,
    // 4, 2, 8} reads as {1, 8, 8, 8} with no further move of data.
    CHECK((p.concat_out_shape == Shape{1, 4, 4, 32} && p.permute1_out_shape == Shape{1, 4, 2, 8, 4, 2} &&
           p.permute2_out_shape == Shape{1, 4, 2, 4, 2, 8}));
    g.op.tmp_size = upsample::tmp_size(p);
    CHECK(g.op.tmp_size == 1024);
    REQUIRE(commands::upsample(g.op, g.data, p));
    CHECK(g.op.cmd_kinds == std::vector<std::string>{"op", "op", "op", "op", "transpose", "transpose"});
    // The same plan is lowered here with the addresses written out, so equal words show that the
    // operator's own addresses went into their right spaces.
    lower::CommandRun run(0x40);
    upsample::commands(run, p, DATA_IN | 0x100, DATA | 0x800, DATA | 0x4000, lower::Settings{});
    CHECK(run.stream().words() == g.op.cmd_words);  // which run on memory as the nearest neighbours

    Graph zero({1, 4, 4, 8});
    // A factor of 0 would give an output of no elements, so it is refused and the shape stays
    // unset.
    CHECK_FAILS_WITH(shape_step::upsample(zero.op, zero.data, 0), ErrorKind::Assertion,
                     "[ERROR] UpSampleNearest operator op: scale_factor 0 must be 1 or more");
    Graph three({4, 4, 8});
    CHECK_FAILS_WITH(shape_step::upsample(three.op, three.data, 2), ErrorKind::Assertion,
                     "[ERROR] The input of NPU UpSampleNearest operator only supports four-dimensions tensor!");
    CHECK_FALSE(zero.op.shape());
}
