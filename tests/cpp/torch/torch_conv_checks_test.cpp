// The convolution forms the PyTorch front end accepts: the form each node becomes with the
// engines' limits walked at and past each bound, the refusals with their full texts, the
// shape hooks' worked numbers and checks, and the weights' rearrangements.
#include <numeric>
#include <string>
#include <vector>

#include "common/hardware_limits.hpp"
#include "test_support.hpp"
#include "lowering/ops/conv.hpp"
#include "torch/torch_layers/conv_checks.hpp"
#include "torch/torch_layers/conv_weights.hpp"
#include "torch/torch_layers/op_support.hpp"

using namespace npu;
using namespace npu::torch_ops::conv;
namespace limits = npu::limits;
using limits::Limit;

namespace {

// Weights are in OIHW order, the second entry counting input channels per group, so {8, 1, 3, 3}
// with groups 8 is a depthwise node over eight channels. The defaults describe an unpadded
// convolution with stride and dilation 1. They are positional, so a case that sets groups has to
// spell out stride, padding and dilation before it.
NodeParams node2d(Shape weight, Shape stride = {1, 1}, Shape padding = {0, 0}, Shape dilation = {1, 1},
                  int64_t groups = 1, bool transposed = false, Shape output_padding = {0, 0}) {
    NodeParams p;
    p.weight = std::move(weight);
    p.stride = std::move(stride);
    p.padding = std::move(padding);
    p.dilation = std::move(dilation);
    p.groups = groups;
    p.transposed = transposed;
    p.output_padding = std::move(output_padding);
    return p;
}

// Goes through node2d with a three-entry weight (out, in per group, length) and one-entry lists.
// Each list is passed explicitly, because node2d's own defaults have two entries and would give a
// 1-D node settings of the wrong rank.
NodeParams node1d(Shape weight, int64_t stride = 1, int64_t padding = 0, int64_t dilation = 1, int64_t groups = 1) {
    return node2d(std::move(weight), {stride}, {padding}, {dilation}, groups, false, {0});
}

// The form chosen, or the refusal's message (with its kind checked).
std::string chosen(const NodeParams& p, ErrorKind kind = ErrorKind::Value) {
    // An accepted node yields its class name and a refused one its text, so a single string
    // comparison serves both outcomes. The kind is checked on the refusal path alone: passing a
    // kind for a node that is accepted has no effect.
    try {
        return class_name(choose_form("n", p));
    } catch (const Error& e) {
        CHECK(e.kind() == kind);
        return e.what();
    }
}

// A std::string rather than a literal, which lets the chain in transposed_refusal compile: literal
// + std::string gives a std::string, and the character pointer can then be appended to it. Two
// character pointers could not be added.
const std::string BLANK(1, ' ');
std::string transposed_refusal(const char* why) {
    return "[ERROR] TransposedConv2d operator n is not supported!" + BLANK + why;
}

}  // namespace

// The four texts are compared whole, so a changed letter, blank or line break fails here. The next
// test case builds its expected refusals by calling the same functions, so a wording change would
// pass there unnoticed; this case is what pins the words.
TEST_CASE("the restriction texts: the lines of each form joined by a line feed and twelve blanks") {
    const std::string gap = "\n" + std::string(12, ' ');
    CHECK(conv2d_restriction_info() == "NPU Conv2d restriction infomations:" + gap +
                                           "- Conv2d kernel height and kernel weight should <= 15;" + gap +
                                           "- Conv2d stride height and stride width must <= 15;" + gap +
                                           "- Conv2d dilation height and dilation width must <= 15;");
    CHECK(conv1d_restriction_info() == "NPU Conv1d restriction infomations:" + gap + "- Conv1d kernel size should <= 15;" +
                                           gap + "- Conv1d stride size should <= 15;" + gap +
                                           "- Conv1d dilation size must <= 15;");
    CHECK(dw_conv2d_restriction_info() ==
          "NPU Depthwise Conv2d restriction infomations:" + gap + "- Depthwise Conv2d does not support padding;" + gap +
              "- Depthwise Conv2d stride height and stride width must <= 4;" + gap +
              "- Depthwise Conv2d dilation height and dilation width must == 1;" + gap +
              "- Depthwise Conv2d kernel height * kernel width should <= 49;" + gap +
              "- Depthwise Conv2d kernel height and kernel width should <= 11;");
    CHECK(dw_conv1d_restriction_info() ==
          "NPU Depthwise Conv1d restriction infomations:" + gap + "- Depthwise Conv1d does not support padding;" + gap +
              "- Depthwise Conv1d stride size should <= 4;" + gap + "- Depthwise Conv1d dilation size must == 1;" + gap +
              "- Depthwise Conv1d kernel size should <= 11;");
}

TEST_CASE("the form of a node, and the refusals of each form with their texts") {
    // Each refusal is a header naming the node, a line feed, one blank, and then the restriction
    // text of the form that was tried. Which of the four texts appears therefore tells which form
    // the node was judged as.
    const std::string conv2d = "[ERROR] Conv2d operator n is not supported!\n " + conv2d_restriction_info();
    const std::string dw2d = "[ERROR] Depthwise Conv2d operator n is not supported!\n " + dw_conv2d_restriction_info();
    const std::string conv1d = "[ERROR] Conv1d operator n is not supported!\n " + conv1d_restriction_info();
    const std::string dw1d = "[ERROR] Depthwise Conv1d operator n is not supported!\n " + dw_conv1d_restriction_info();
    struct Case {
        const char* what;
        NodeParams p;
        std::string expected;
    };
    // With groups 1 and one input channel, the depthwise form is tried first and the plain one is
    // the fallback: 12 x 12 is 144 taps, past 49, yet both sides are within 15, so it becomes
    // Conv2d; 16 x 1 fits neither and gets the plain text. With groups 8 there is no fallback, so
    // padding 1 alone is refused with the depthwise text. The grouped case also has a kernel side
    // of 16, which shows that the group refusal is reported ahead of the size limits.
    const std::vector<Case> cases = {
        {"one input channel, no padding: depthwise", node2d({4, 1, 3, 3}), "DepthwiseConv2d"},
        {"one input channel, padding 1: plain", node2d({4, 1, 3, 3}, {1, 1}, {1, 1}), "Conv2d"},
        {"depthwise with padding", node2d({8, 1, 3, 3}, {1, 1}, {1, 1}, {1, 1}, 8), dw2d},
        {"depthwise 7 x 7", node2d({8, 1, 7, 7}, {1, 1}, {0, 0}, {1, 1}, 8), "DepthwiseConv2d"},
        {"depthwise 11 x 4", node2d({8, 1, 11, 4}, {1, 1}, {0, 0}, {1, 1}, 8), "DepthwiseConv2d"},
        {"depthwise 1 x 11", node2d({8, 1, 1, 11}, {1, 1}, {0, 0}, {1, 1}, 8), "DepthwiseConv2d"},
        {"depthwise 7 x 8", node2d({8, 1, 7, 8}, {1, 1}, {0, 0}, {1, 1}, 8), dw2d},
        {"depthwise 1 x 12", node2d({8, 1, 1, 12}, {1, 1}, {0, 0}, {1, 1}, 8), dw2d},
        {"depthwise stride 4", node2d({8, 1, 3, 3}, {4, 4}, {0, 0}, {1, 1}, 8), "DepthwiseConv2d"},
        {"depthwise stride 5", node2d({8, 1, 3, 3}, {1, 5}, {0, 0}, {1, 1}, 8), dw2d},
        {"depthwise dilation 2", node2d({8, 1, 3, 3}, {1, 1}, {0, 0}, {2, 1}, 8), dw2d},
        {"one input channel, groups 1, a 12 x 12 kernel: plain", node2d({4, 1, 12, 12}), "Conv2d"},
        {"one input channel, groups 1, a 16 x 1 kernel", node2d({4, 1, 16, 1}), conv2d},
        {"plain at 15", node2d({4, 3, 15, 15}, {15, 15}, {9, 9}, {15, 15}), "Conv2d"},
        {"plain kernel 16", node2d({4, 3, 16, 3}), conv2d},
        {"plain kernel width 16", node2d({4, 3, 3, 16}), conv2d},
        {"plain stride 16", node2d({4, 3, 3, 3}, {1, 16}), conv2d},
        {"plain dilation 16", node2d({4, 3, 3, 3}, {1, 1}, {0, 0}, {16, 1}), conv2d},
        {"grouped, two channels a group", node2d({8, 2, 16, 3}, {1, 1}, {0, 0}, {1, 1}, 4),
         "[ERROR] Groups Conv2d n is not supported!"},
        {"1-D plain", node1d({8, 4, 5}, 1, 2), "Conv1d"},
        {"1-D plain at 15", node1d({8, 4, 15}, 15, 3, 15), "Conv1d"},
        {"1-D kernel 16", node1d({8, 4, 16}), conv1d},
        {"1-D depthwise", node1d({8, 1, 11}, 4, 0, 1, 8), "DepthwiseConv1d"},
        {"1-D depthwise kernel 12", node1d({8, 1, 12}, 1, 0, 1, 8), dw1d},
        {"1-D depthwise stride 5", node1d({8, 1, 3}, 5, 0, 1, 8), dw1d},
        {"1-D depthwise padded, groups 1: plain", node1d({8, 1, 3}, 1, 1), "Conv1d"},
        {"1-D grouped", node1d({8, 2, 3}, 1, 0, 1, 2), "[ERROR] Groups Conv1d operator n is not supported!"},
        {"a 3-D convolution: no operator", node2d({8, 4, 3, 3, 3}), ""},
    };
    // The table mixes accepted and refused nodes, and the refusals here are expected to be of kind
    // Value, the default of chosen. CAPTURE adds the case's description to a failure, as the
    // compared strings alone would not tell which entry it was.
    for (const Case& c : cases) {
        CAPTURE(c.what);
        CHECK(chosen(c.p) == c.expected);
    }
}

TEST_CASE("transposed nodes: their three checks in order, and the faults they would carry refused") {
    // Fixes transposed to true and moves dilation to the end, so the cases list the settings the
    // checks compare: stride, padding and output padding. For these weights the first entry is the
    // input channel count and the second the output's, the reverse of a plain convolution.
    const auto t = [](Shape w, Shape stride, Shape padding, Shape output_padding, int64_t groups = 1,
                      Shape dilation = {1, 1}) {
        return node2d(std::move(w), std::move(stride), std::move(padding), std::move(dilation), groups, true,
                      std::move(output_padding));
    };
    struct Case {
        const char* what;
        NodeParams p;
        std::string expected;
    };
    // The padding test needs one dimension with a stride above 1 and padding (kernel - 1) / 2, in
    // integer division: 16 gives 7, and 1 x 3 with stride (1, 2) passes through its width alone.
    // Output padding must be stride - 1 in both, so stride (2, 1) goes with (1, 0). The dimension
    // that did not pass still has a range: a width of 1 allows padding 0 at most, so 2 is refused,
    // while a width of 3 allows 2. The groups case breaks the padding and output padding rules
    // too, and only groups is reported.
    const std::vector<Case> cases = {
        {"3 x 3, stride 2, padding 1, output padding 1", t({8, 16, 3, 3}, {2, 2}, {1, 1}, {1, 1}), "TransposedConv2d"},
        {"stride 1: no dimension passes the padding test", t({8, 16, 3, 3}, {1, 1}, {1, 1}, {0, 0}),
         transposed_refusal("padding parameter must be equal to ((weight - 1) / 2).: its argument padding is [1, 1] "
                            "and stride [1, 1], where the NPU computes padding [1, 1] with a stride above 1, in one "
                            "dimension at least")},
        {"stride 2, padding 0 of a 3 x 3 kernel", t({8, 16, 3, 3}, {2, 2}, {0, 0}, {1, 1}),
         transposed_refusal("padding parameter must be equal to ((weight - 1) / 2).: its argument padding is [0, 0] "
                            "and stride [2, 2], where the NPU computes padding [1, 1] with a stride above 1, in one "
                            "dimension at least")},
        {"1 x 3, stride (1, 2), padding (0, 1)", t({8, 16, 1, 3}, {1, 2}, {0, 1}, {0, 1}), "TransposedConv2d"},
        {"16 x 16: no kernel limit", t({8, 16, 16, 16}, {2, 2}, {7, 7}, {1, 1}), "TransposedConv2d"},
        {"groups 2 before the other faults", t({8, 16, 3, 3}, {1, 1}, {5, 5}, {3, 3}, 2),
         transposed_refusal("groups parameter must be 1.")},
        {"output padding 0", t({8, 16, 3, 3}, {2, 2}, {1, 1}, {0, 0}),
         transposed_refusal("output_padding parameter must be equal to (stride - 1).: its argument output_padding is "
                            "[0, 0], where the NPU computes output_padding [1, 1] alone")},
        {"the unchecked dimension's padding above kernel - 1", t({8, 16, 3, 1}, {2, 1}, {1, 2}, {1, 0}),
         transposed_refusal("padding parameter must be within [0, weight - 1] in both dimensions.")},
        {"the unchecked dimension's padding at kernel - 1", t({8, 16, 3, 3}, {2, 1}, {1, 2}, {1, 0}), "TransposedConv2d"},
        {"dilation 2", t({8, 16, 3, 3}, {2, 2}, {1, 1}, {1, 1}, 1, {1, 2}),
         transposed_refusal("dilation parameter must be 1.")},
    };
    // Refusals of transposed nodes carry kind Assertion, not the Value of the plain and depthwise
    // forms, so the kind is passed explicitly.
    for (const Case& c : cases) {
        CAPTURE(c.what);
        CHECK(chosen(c.p, ErrorKind::Assertion) == c.expected);
    }
    // A transposed 1-D node has no operator form; it is refused naming the node.
    NodeParams one_d = node1d({4, 2, 3}, 2);
    // node1d always builds a plain node, so the transposed settings are put in afterwards. Output
    // padding 1 is stride 2 less 1, which keeps the node consistent with the rule of the 2-D form
    // and leaves its rank as the reason for the refusal.
    one_d.transposed = true;
    one_d.output_padding = {1};
    CHECK(chosen(one_d, ErrorKind::Assertion) ==
          "[ERROR] TransposedConv1d operator n is not supported! The NPU has no transposed 1-D convolution.");
}

TEST_CASE("the engines' rows as the predicates read them, at and past each bound") {
    struct Row {
        // A plain function pointer, to which only lambdas without captures convert. A row that
        // needs a value from outside its own argument would not compile unless this type changed.
        Limit id;
        bool (*accepts)(int64_t);
    };
    // Each row varies one quantity and keeps the others at 1, so a refusal can only come from the
    // limit named beside it. For the depthwise sides this matters most: 12 x 1 is 12 taps, well
    // within 49, so it is the side that fails and not the tap count. Height and width of the plain
    // kernel have a row each, as a predicate that looked at one of them would pass the other.
    const std::vector<Row> rows = {
        {Limit::ConvSide, [](int64_t v) { return conv2d_restriction(node2d({4, 3, v, 1})); }},
        {Limit::ConvSide, [](int64_t v) { return conv2d_restriction(node2d({4, 3, 1, v})); }},
        {Limit::ConvStride, [](int64_t v) { return conv2d_restriction(node2d({4, 3, 1, 1}, {v, 1})); }},
        {Limit::Dilation, [](int64_t v) { return conv2d_restriction(node2d({4, 3, 1, 1}, {1, 1}, {0, 0}, {1, v})); }},
        {Limit::ConvSide, [](int64_t v) { return conv1d_restriction(node1d({4, 3, v})); }},
        {Limit::ConvStride, [](int64_t v) { return conv1d_restriction(node1d({4, 3, 1}, v)); }},
        {Limit::Dilation, [](int64_t v) { return conv1d_restriction(node1d({4, 3, 1}, 1, 0, v)); }},
        {Limit::DepthwiseSide, [](int64_t v) { return depthwise_conv2d_restriction(node2d({4, 1, v, 1})); }},
        {Limit::DepthwiseSide, [](int64_t v) { return depthwise_conv1d_restriction(node1d({4, 1, v})); }},
        {Limit::DepthwiseStride, [](int64_t v) { return depthwise_conv2d_restriction(node2d({4, 1, 1, 1}, {1, v})); }},
        {Limit::DepthwiseStride, [](int64_t v) { return depthwise_conv1d_restriction(node1d({4, 1, 1}, v)); }},
    };
    // The bounds are read from the limits table, not written out, so these rows follow a change of
    // the table; they check that a predicate uses the right row and includes the bound itself.
    for (const Row& r : rows) {
        CAPTURE(limits::row(r.id).name);
        const int64_t high = limits::high(r.id);
        CHECK(r.accepts(high));
        CHECK_FALSE(r.accepts(high + 1));
    }
    // The taps row: 7 x 7 is at it, 7 x 8 past it with both sides within theirs.
    REQUIRE(limits::high(Limit::DepthwiseTaps) == 49);
    // The tap limit is a product, so it needs its own pair: 7 * 7 = 49 is accepted and 7 * 8 = 56
    // is not. The REQUIRE above stops the test if the table's value moves, because these two
    // shapes would then no longer sit on either side of it.
    CHECK(depthwise_conv2d_restriction(node2d({4, 1, 7, 7})));
    CHECK_FALSE(depthwise_conv2d_restriction(node2d({4, 1, 7, 8})));

    // The batch row: 255 passes, 256 is refused naming the operator and the batch.
    CHECK_NOTHROW(check_batch("[ERROR] Conv2D operator ", "c", limits::high(Limit::Batch)));
    CHECK_FAILS_WITH(check_batch("[ERROR] Conv2D operator ", "c", 256), ErrorKind::Assertion,
                     "[ERROR] Conv2D operator c with an input batch size of 256 is unsupported. The "
                     "batch size should be less than 256.");
    // The channel multiplier of a depthwise operator: its field's bound.
    const int64_t m = limits::high(Limit::DepthwiseMultiplier);
    // With one input channel and groups 1 the weight's first entry is the multiplier itself, so
    // the output has m channels. Each side is 4 - 3 + 1 = 2. The refusal below names 256 and 255
    // in its text, which fixes the value of m as well.
    CHECK(depthwise_shape("d", false, "NS", {1, 4, 4, 1}, {m, 1, 3, 3}, {1, 1}, {0, 0}, {1, 1}, 1) ==
          Shape{1, 2, 2, m});
    CHECK_FAILS_WITH(depthwise_shape("d", false, "NS", {1, 4, 4, 1}, {m + 1, 1, 3, 3}, {1, 1}, {0, 0}, {1, 1}, 1),
                     ErrorKind::Assertion, "the channel multiplier 256 must be <= 255");
}

TEST_CASE("shape hooks: worked numbers, the width merge and the checks in their order") {
    // Data is NHWC and the weight OIHW. The height is (8 + 2 * 1 - 3) / 1 + 1 = 8 and the width
    // (12 - 4) / 4 + 1 = 3. The width can merge into the channels because kernel width equals
    // stride width, the width has no padding, and 12 divides by 4: each output column reads four
    // input columns that no other one reads.
    ConvShape s = conv2d_shape("c", {1, 8, 12, 3}, {16, 3, 3, 4}, {1, 4}, {1, 0}, {1, 1});
    CHECK(s.out == Shape{1, 8, 3, 16});
    CHECK(s.merge_width_channel);
    // The next four lines change one setting at a time. Padding in the width or a dilation of 2,
    // here in the height, rules the merge out, whereas padding in the height does not. A width of
    // 13 still gives 3 output columns, but leaves a column over, so the rows cannot be regrouped
    // by 4.
    CHECK_FALSE(conv2d_shape("c", {1, 8, 12, 3}, {16, 3, 3, 4}, {1, 4}, {1, 1}, {1, 1}).merge_width_channel);
    CHECK_FALSE(conv2d_shape("c", {1, 8, 12, 3}, {16, 3, 3, 4}, {1, 4}, {0, 0}, {2, 1}).merge_width_channel);
    CHECK(conv2d_shape("c", {1, 8, 12, 3}, {16, 3, 3, 4}, {1, 4}, {2, 0}, {1, 1}).merge_width_channel);
    CHECK_FALSE(conv2d_shape("c", {1, 8, 13, 3}, {16, 3, 3, 4}, {1, 4}, {0, 0}, {1, 1}).merge_width_channel);
    // A 1-D input is (batch, length, channels). Kernel and stride are both 5, so 100 positions
    // give (100 - 5) / 5 + 1 = 20, and the same merge applies.
    s = conv1d_shape("c", {1, 100, 8}, {4, 8, 5}, {5}, {0}, {1});
    CHECK(s.out == Shape{1, 20, 4});
    CHECK(s.merge_width_channel);
    CHECK(conv1d_shape("c", {2, 12, 4}, {8, 4, 3}, {3}, {0}, {1}).out == Shape{2, 4, 8});

    // The channel check before the batch check.
    CHECK_FAILS_WITH(conv2d_shape("c", {300, 8, 8, 4}, {16, 3, 3, 3}, {1, 1}, {0, 0}, {1, 1}), ErrorKind::Assertion,
                     "[ERROR] Conv2D c in channel error!");
    CHECK_FAILS_WITH(conv1d_shape("c", {300, 8, 4}, {16, 3, 3}, {1}, {0}, {1}), ErrorKind::Assertion,
                     "[ERROR] Conv1d c in channel error");
    // Here the channels agree, which lets the batch check be reached.
    CHECK_FAILS_WITH(conv1d_shape("c", {256, 8, 3}, {16, 3, 3}, {1}, {0}, {1}), ErrorKind::Assertion,
                     "[ERROR] Conv1d operator c with an input batch size of 256");
    // A 3 x 3 kernel over a 2 x 2 input without padding has no position to stand on. This refusal
    // is of kind Value, unlike the channel and batch ones around it.
    CHECK_FAILS_WITH(conv2d_shape("c", {1, 2, 2, 3}, {16, 3, 3, 3}, {1, 1}, {0, 0}, {1, 1}), ErrorKind::Value,
                     "does not fit the padded input of 2");

    // Depthwise: the data format before the batch; one input channel with a multiplier.
    CHECK(depthwise_shape("d", false, "NS", {1, 16, 16, 8}, {8, 1, 3, 3}, {2, 2}, {0, 0}, {1, 1}, 8) == Shape{1, 7, 7, 8});
    CHECK(depthwise_shape("d", false, "NS", {1, 16, 16, 8}, {16, 1, 3, 3}, {2, 2}, {0, 0}, {1, 1}, 8) ==
          Shape{1, 7, 7, 16});
    CHECK(depthwise_shape("d", false, "NS", {1, 10, 10, 1}, {4, 1, 3, 3}, {1, 1}, {0, 0}, {1, 1}, 1) ==
          Shape{1, 8, 8, 4});
    // The true selects the 1-D form, whose length is 20 - 5 + 1 = 16.
    CHECK(depthwise_shape("d", true, "NS", {1, 20, 4}, {4, 1, 5}, {1}, {0}, {1}, 4) == Shape{1, 16, 4});
    // Both the format and the batch of 300 are wrong, and the format is the one reported.
    CHECK_FAILS_WITH(depthwise_shape("d", false, "SAME", {300, 16, 16, 8}, {8, 1, 3, 3}, {1, 1}, {0, 0}, {1, 1}, 8),
                     ErrorKind::Assertion, "[ERROR] Depthwise Conv2d operator d: data format must be NHWC");
    CHECK_FAILS_WITH(depthwise_shape("d", true, "NS", {300, 20, 4}, {4, 1, 5}, {1}, {0}, {1}, 4), ErrorKind::Assertion,
                     "[ERROR] Depthwise Conv1d operator d with an input batch size of 300");
    // A 2-D operator with a 3-entry weight fails at the split even with a wrong format; a 1-D
    // one with a 4-entry weight reports the format.
    CHECK_FAILS_WITH(depthwise_shape("d", false, "SAME", {1, 4, 4, 8}, {8, 1, 3}, {1, 1}, {0, 0}, {1, 1}, 8),
                     ErrorKind::Value, "weight shape has 3 entries");
    CHECK_FAILS_WITH(depthwise_shape("d", true, "", {1, 4, 8}, {8, 1, 3, 3}, {1}, {0}, {1}, 8), ErrorKind::Assertion,
                     "data format must be NHWC");

    // Transposed: the channel check first, then the batch.
    CHECK(transposed_shape("t", {1, 4, 4, 8}, {8, 16, 3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}) == Shape{1, 8, 8, 16});
    CHECK_FAILS_WITH(transposed_shape("t", {256, 4, 4, 8}, {4, 16, 3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}),
                     ErrorKind::Assertion, "[ERROR] TransposedConv2d t in channel error");
    CHECK_FAILS_WITH(transposed_shape("t", {256, 4, 4, 8}, {8, 16, 3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}),
                     ErrorKind::Assertion, "[ERROR] TransposedConv2d operator t with an input batch size of 256");

    // The layout has to be present and equal to the expected order of dimensions: a list of
    // another length and a missing one are both refused with the caller's message.
    CHECK_NOTHROW(torch_ops::check_layout("m", Shape{0, 3, 1, 2}, {0, 3, 1, 2}));
    CHECK_FAILS_WITH(torch_ops::check_layout("m", Shape{0, 2, 1}, {0, 3, 1, 2}), ErrorKind::Assertion, "m");
    CHECK_FAILS_WITH(torch_ops::check_layout("m", std::nullopt, {0, 2, 1}), ErrorKind::Assertion, "m");
}

TEST_CASE("weights: the width merge and the transposed form's flip, and the compression bound") {
    // co 8, ci 3, a 3 x 2 kernel: (o, c, y, x) lands at (o * 6 + x * 3 + c) * 3 + y.
    const Shape oihw = {8, 3, 3, 2};
    // 8 * 3 * 3 * 2 = 144 values, each equal to its own index, so an entry that lands in the wrong
    // place shows up and its value tells where it came from.
    std::vector<float> w(144);
    std::iota(w.begin(), w.end(), 0.0f);
    const std::vector<float> merged = merged_width_weights(w.data(), w.size(), oihw);
    CHECK(lower::ops::merged_filter_shape("OIHW", oihw) == Shape{8, 6, 3, 1});
    // Columns become channels with x outermost and c within it, the order in which a row of NHWC
    // data already lies, so the data needs no move. For o = 1, c = 2, y = 1, x = 1 the merged
    // index is (6 + 3 + 2) * 3 + 1 = 34 and the source index ((3 + 2) * 3 + 1) * 2 + 1 = 33.
    for (int o = 0; o < 8; ++o)
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 2; ++x)
                    CHECK(merged[static_cast<size_t>((o * 6 + x * 3 + c) * 3 + y)] == w[static_cast<size_t>(((o * 3 + c) * 3 + y) * 2 + x)]);
    // A Conv1d weight [8, 4, 3] as [8, 4, 1, 3]: entry o * 12 + x * 4 + c is [o][c][x].
    std::vector<float> w1(96);
    std::iota(w1.begin(), w1.end(), 0.0f);
    const std::vector<float> merged1 = merged_width_weights(w1.data(), w1.size(), {8, 4, 1, 3});
    CHECK(lower::ops::merged_filter_shape("OIHW", {8, 4, 1, 3}) == Shape{8, 12, 1, 1});
    // With a height of 1 the y term drops out. For o = 1, c = 2, x = 1, entry 12 + 4 + 2 = 18
    // holds source value (4 + 2) * 3 + 1 = 19.
    for (int o = 0; o < 8; ++o)
        for (int c = 0; c < 4; ++c)
            for (int x = 0; x < 3; ++x) CHECK(merged1[static_cast<size_t>(o * 12 + x * 4 + c)] == w1[static_cast<size_t>((o * 4 + c) * 3 + x)]);

    // The transposed weight [2, 3, 2, 2] of 0..23: 3, 2, 1, 0, 15, 14, 13, 12, 7, ...
    std::vector<float> t(24);
    std::iota(t.begin(), t.end(), 0.0f);
    // The first two dimensions are swapped and each 2 x 2 kernel is reversed in both directions.
    // Kernel [0][0] holds 0..3 and comes out as 3, 2, 1, 0; next comes [1][0] with 12..15
    // reversed, then [0][1] with 4..7. The result is thus laid out as [3, 2, 2, 2].
    CHECK(flipped_transposed_weights(t.data(), t.size(), {2, 3, 2, 2}) ==
          std::vector<float>{3, 2, 1, 0, 15, 14, 13, 12, 7, 6, 5, 4, 19, 18, 17, 16, 11, 10, 9, 8, 23, 22, 21, 20});
    // The value count is compared with the product of the shape, 2 * 3 * 2 * 2 = 24, so a buffer
    // one short is refused.
    CHECK_FAILS_WITH(flipped_transposed_weights(t.data(), 23, {2, 3, 2, 2}), ErrorKind::Value, "needs 24 values");
    // The 16 filters over 8 groups become 8 channels with a multiplier of 16 / 8 = 2.
    CHECK(depthwise_weight_shape({16, 1, 3, 3}, 8) == Shape{8, 2, 3, 3});

    // The refusal's words over the lowering's count of the OIHW request shape, a bias row
    // included: 1 x 1 x 17 -> 32 x 16 over a limit of 256.
    const lower::AlignedCount tc = lower::aligned_count(instr::generator_shape(instr::WeightOrder::OIHW, {16, 16, 1, 1}), true, 16, 256);
    CHECK(tc.count() == 512);
    CHECK(over_limit_text("[ERROR] TransposedConv2d operator ", "t", tc) ==
          "[ERROR] TransposedConv2d operator t: weights cannot be greater than 256, h(1), w(1), "
          "ci(17->32), co(16->16)");
    // The merged worked example: 3 x 1 x 16 x 16 = 768.
    const lower::AlignedCount m = lower::aligned_count(instr::generator_shape(instr::WeightOrder::OIHW, {8, 6, 3, 1}), false, 16, 767);
    CHECK(m.count() == 768);
    CHECK(over_limit_text("[ERROR] Conv2D operator ", "c", m).find("h(3), w(1),") != std::string::npos);
}

TEST_CASE("a depthwise node refused for its padding alone is told how to pad explicitly") {
    // padding 1 in height, 2 in width: the pad list names the width's amounts first
    const NodeParams padded = node2d({8, 1, 3, 3}, {1, 1}, {1, 2}, {1, 1}, 8);
    CHECK(chosen(padded).find("Depthwise Conv2d does not support padding;") != std::string::npos);
    // The advice is given separately from the refusal, as an optional text.
    // torch.nn.functional.pad takes its amounts in pairs from the last dimension backwards, so the
    // width's 2, 2 stand before the height's 1, 1; a 1-D node has a single pair.
    CHECK(explicit_padding_advice(padded) ==
          std::optional<std::string>("[ERROR] to compile it, pad explicitly and give the convolution padding=0: "
                                     "x = torch.nn.functional.pad(x, [2, 2, 1, 1]) before the depthwise "
                                     "nn.Conv2d(..., groups=8, padding=0) computes the same"));
    CHECK(explicit_padding_advice(node1d({8, 1, 3}, 1, 2, 1, 8)) ==
          std::optional<std::string>("[ERROR] to compile it, pad explicitly and give the convolution padding=0: "
                                     "x = torch.nn.functional.pad(x, [2, 2]) before the depthwise "
                                     "nn.Conv1d(..., groups=8, padding=0) computes the same"));
    // no advice where padding is not the cause, or where the node is no depthwise one
    CHECK_FALSE(explicit_padding_advice(node2d({8, 1, 3, 3}, {1, 1}, {0, 0}, {1, 1}, 8)));
    CHECK_FALSE(explicit_padding_advice(node2d({8, 1, 3, 3}, {5, 5}, {1, 1}, {1, 1}, 8)));    // stride past the engine
    CHECK_FALSE(explicit_padding_advice(node2d({8, 1, 13, 13}, {1, 1}, {1, 1}, {1, 1}, 8)));  // too large a window
    CHECK_FALSE(explicit_padding_advice(node2d({8, 4, 3, 3}, {1, 1}, {1, 1}, {1, 1}, 1)));    // a plain convolution
    CHECK_FALSE(explicit_padding_advice(node2d({8, 1, 3, 3}, {1, 1}, {1, 1}, {1, 1}, 1)));    // one input channel
}
