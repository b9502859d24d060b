// The load path's window rewrites on the typed graph: space-to-batch chains that become
// one dilated convolution (and those that stay), "SAME" depthwise convolutions that become
// a Pad and a "VALID" convolution (and those that stay); and the weights' values read only
// when a rewrite wants them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/graphdef_rewrite_core/load_transforms.hpp"
#include "platform/graphdef_rewrite_core/rewrite_graph.hpp"
#include "platform/graphdef_rewrite_core/window_rewrites.hpp"
#include "test_support.hpp"

using namespace npu::graphdef_rewrite;

namespace {

Node host(Node n, int64_t source) {
    n.source = source;
    return n;
}

Node input(const std::string& name) {
    Node n;
    n.name = name;
    n.op = "Placeholder";
    n.source = 0;
    return n;
}

Node ints(const std::string& name, std::vector<int64_t> values, std::vector<int64_t> shape, int64_t source) {
    Node n = int_const(name, std::move(values), "");
    n.value->shape = std::move(shape);
    n.source = source;
    return n;
}

Node window(const std::string& name, const std::string& op, std::vector<std::string> inputs, int64_t source,
            std::vector<int64_t> strides, const std::string& padding) {
    Node n = host(float_node(name, op, std::move(inputs), ""), source);
    n.attrs["strides"] = Attr::ints(std::move(strides));
    n.attrs["padding"] = Attr::text(padding);
    return n;
}

const Node* find(const Graph& g, const std::string& name) {
    for (const Node& n : g)
        if (n.name == name) return &n;
    return nullptr;
}

std::vector<std::string> names_of(const Graph& g) {
    std::vector<std::string> out;
    for (const Node& n : g) out.push_back(n.name);
    return out;
}

// TensorFlow's SAME zeros along one axis: ceil(size / stride) outputs, the total the
// window needs past the input, the odd one after.
std::vector<int64_t> tf_same_zeros(int64_t size, int64_t window, int64_t stride) {
    const int64_t out = (size + stride - 1) / stride;
    const int64_t total = std::max<int64_t>((out - 1) * stride + window - size, 0);
    return {total / 2, total - total / 2};
}

// What a chain is built of; each case changes one thing.
struct ChainCase {
    const char* what;
    std::vector<int64_t> paddings, crops;  // top, bottom, left, right
    std::vector<int64_t> conv_strides;
    std::string data_format;
    bool scatter_read_elsewhere;
    std::string padding;  // the dilated convolution's, or "" when the chain stays
};

// x -> SpaceToBatchND(block [2, 2], paddings) -> Conv2D(3x3 filter w, "VALID")
//   -> BatchToSpaceND(block, crops) "b2s" -> Relu "out"; sources 0..9.
Graph chain(const ChainCase& c) {
    Node conv = window("conv", "Conv2D", {"s2b", "w", "^ctl_conv"}, 5, c.conv_strides, "VALID");
    if (!c.data_format.empty()) conv.attrs["data_format"] = Attr::text(c.data_format);
    Node gather = host(float_node("b2s", "BatchToSpaceND", {"conv", "block:0", "crops", "^ctl_gather"}, ""), 7);
    Graph g{input("x"), ints("block", {2, 2}, {2}, 1), ints("paddings", c.paddings, {2, 2}, 2),
            host(float_node("s2b", "SpaceToBatchND", {"x", "block", "paddings", "^ctl_scatter"}, ""), 3),
            host(float_const("w", {3, 3, 2, 4}, FloatValues::deferred(72, [] { return std::vector<float>(72, 1.0f); }),
                             ""),
                 4),
            conv, ints("crops", c.crops, {2, 2}, 6), gather, host(float_node("out", "Relu", {"b2s"}, ""), 8),
            input("ctl_conv"), input("ctl_gather"), input("ctl_scatter")};
    if (c.scatter_read_elsewhere) g.push_back(host(float_node("other", "Relu", {"s2b"}, ""), 9));
    return g;
}

}  // namespace

TEST_CASE("a space-to-batch chain becomes one dilated convolution where its zeros are SAME's or VALID's") {
    // A 3-tap window dilated by 2 spans 5 elements: SAME puts 2 zeros on each side.
    const ChainCase cases[] = {
        {"SAME zeros, odd sizes: paddings minus crops", {2, 3, 2, 3}, {0, 1, 0, 1}, {1, 1, 1, 1}, "", false, "SAME"},
        {"SAME zeros, even sizes", {2, 2, 2, 2}, {0, 0, 0, 0}, {1, 1, 1, 1}, "NHWC", false, "SAME"},
        {"no zeros", {0, 1, 0, 1}, {0, 1, 0, 1}, {1, 1, 1, 1}, "", false, "VALID"},
        {"zeros of neither mode", {1, 1, 2, 2}, {0, 0, 0, 0}, {1, 1, 1, 1}, "", false, ""},
        {"a strided inner convolution", {2, 2, 2, 2}, {0, 0, 0, 0}, {1, 2, 2, 1}, "", false, ""},
        {"channels first", {2, 2, 2, 2}, {0, 0, 0, 0}, {1, 1, 1, 1}, "NCHW", false, ""},
        {"the SpaceToBatchND read by another node", {2, 2, 2, 2}, {0, 0, 0, 0}, {1, 1, 1, 1}, "", true, ""},
    };
    for (const ChainCase& c : cases) {
        CAPTURE(c.what);
        const Graph g = chain(c);
        const Graph out = dilate_space_to_batch(g);
        if (c.padding.empty()) {
            CHECK(names_of(out) == names_of(g));
            continue;
        }
        // The convolution in the BatchToSpaceND's place and under its name; the chain's
        // other nodes and its constants gone.
        CHECK(names_of(out) == std::vector<std::string>{"x", "w", "b2s", "out", "ctl_conv", "ctl_gather", "ctl_scatter"});
        const Node& conv = *find(out, "b2s");
        CHECK(conv.op == "Conv2D");
        CHECK(conv.source == 5);  // a copy of the convolution: attributes not read are kept
        CHECK(conv.inputs == std::vector<std::string>{"x", "w", "^ctl_conv", "^ctl_scatter", "^ctl_gather"});
        CHECK(conv.attrs.at("dilations").list == std::vector<int64_t>{1, 2, 2, 1});
        CHECK(conv.text_attr("padding") == c.padding);
        CHECK(conv.changed == std::set<std::string>{"dilations", "padding"});
        // The recorded output shape is the chain's: the BatchToSpaceND's.
        CHECK(conv.attrs_from == std::map<std::string, int64_t>{{"_output_shapes", 7}});
        CHECK(find(out, "w")->value->floats.deferred());  // the filter's values are not read
    }
}

TEST_CASE("a chain's constants read by another node stay; a chain of constants that are not known stays") {
    ChainCase same{"", {2, 2, 2, 2}, {0, 0, 0, 0}, {1, 1, 1, 1}, "", false, "SAME"};
    Graph shared = chain(same);
    shared.push_back(host(float_node("block_reader", "Identity", {"block"}, ""), 10));
    const Graph out = dilate_space_to_batch(shared);
    CHECK(find(out, "block") != nullptr);
    CHECK(find(out, "paddings") == nullptr);
    CHECK(find(out, "b2s")->op == "Conv2D");

    Graph unknown = chain(same);
    for (Node& n : unknown)
        if (n.name == "crops") n.op = "Placeholder";
    CHECK(names_of(dilate_space_to_batch(unknown)) == names_of(unknown));
}

namespace {

struct DepthwiseCase {
    int64_t height, width, window, stride;
};

// x [1, h, w, 3] -> "SAME" depthwise convolution "dw" of a [k, k, 3, 2] filter -> "out".
Graph depthwise(const DepthwiseCase& c, const std::string& data_format = "") {
    Node dw = window("dw", "DepthwiseConv2dNative", {"x", "w", "^x"}, 2, {1, c.stride, c.stride, 1}, "SAME");
    dw.device = "/cpu:0";
    if (!data_format.empty()) dw.attrs["data_format"] = Attr::text(data_format);
    const size_t count = static_cast<size_t>(c.window * c.window * 6);
    return {input("x"),
            host(float_const("w", {c.window, c.window, 3, 2},
                             FloatValues::deferred(count, [count] { return std::vector<float>(count, 1.0f); }), ""),
                 1),
            dw, host(float_node("out", "Relu", {"dw"}, ""), 3)};
}

}  // namespace

TEST_CASE("a SAME depthwise convolution becomes TensorFlow's SAME zeros in a Pad and a VALID convolution") {
    const DepthwiseCase cases[] = {
        {8, 8, 3, 1}, {7, 9, 3, 1}, {6, 6, 5, 1},  // stride 1: the zeros follow from the window alone
        {7, 7, 3, 2}, {8, 8, 3, 2}, {9, 6, 5, 3},  // larger strides: from the input's size too
    };
    for (const DepthwiseCase& c : cases) {
        CAPTURE(c.height);
        CAPTURE(c.width);
        CAPTURE(c.stride);
        const Graph g = depthwise(c);
        const std::vector<std::string> needed = depthwise_extents_needed(g);
        CHECK(needed == (c.stride > 1 ? std::vector<std::string>{"x:0"} : std::vector<std::string>{}));
        StaticShapes shapes;
        if (c.stride > 1) shapes["x:0"] = std::vector<int64_t>{1, c.height, c.width, 3};
        const Graph out = explicit_depthwise_padding(g, shapes);

        CHECK(names_of(out) ==
              std::vector<std::string>{"x", "w", "dw/explicit_pad/paddings", "dw/explicit_pad", "dw", "out"});
        std::vector<int64_t> zeros{0, 0};
        for (int64_t side : tf_same_zeros(c.height, c.window, c.stride)) zeros.push_back(side);
        for (int64_t side : tf_same_zeros(c.width, c.window, c.stride)) zeros.push_back(side);
        zeros.insert(zeros.end(), {0, 0});
        const Node& paddings = *find(out, "dw/explicit_pad/paddings");
        CHECK(paddings.value->ints == zeros);
        CHECK(paddings.value->shape == std::vector<int64_t>{4, 2});
        CHECK((paddings.value->dtype == DT_INT32 && paddings.value->listed && paddings.device == "/cpu:0"));
        const Node& pad = *find(out, "dw/explicit_pad");
        CHECK(pad.op == "Pad");
        CHECK(pad.inputs == std::vector<std::string>{"x", "dw/explicit_pad/paddings"});
        CHECK(pad.attrs.at("T").i == DT_FLOAT);
        CHECK(pad.attrs.at("Tpaddings").i == DT_INT32);
        const Node& dw = *find(out, "dw");
        CHECK(dw.inputs == std::vector<std::string>{"dw/explicit_pad", "w", "^x"});
        CHECK(dw.text_attr("padding") == "VALID");
        CHECK(dw.changed == std::set<std::string>{"padding"});
        CHECK(dw.source == 2);
        CHECK(find(out, "w")->value->floats.deferred());
    }
}

TEST_CASE("a depthwise window that needs no zeros only changes its mode; one that cannot be decided stays") {
    // A 1x1 window, and a stride that tiles the input: VALID, no Pad.
    for (const DepthwiseCase& c : {DepthwiseCase{6, 6, 1, 1}, DepthwiseCase{8, 8, 1, 2}}) {
        StaticShapes shapes{{"x:0", std::vector<int64_t>{1, c.height, c.width, 3}}};
        const Graph out = explicit_depthwise_padding(depthwise(c), shapes);
        CHECK(names_of(out) == std::vector<std::string>{"x", "w", "dw", "out"});
        CHECK(find(out, "dw")->text_attr("padding") == "VALID");
        CHECK(find(out, "dw")->inputs[0] == "x");
    }
    // Channels first, a filter that is no constant, an input size unknown under stride 2.
    const Graph nchw = depthwise({8, 8, 3, 1}, "NCHW");
    Graph fed = depthwise({8, 8, 3, 1});
    fed[1].op = "Placeholder";
    const Graph strided = depthwise({8, 8, 3, 2});
    const StaticShapes open{{"x:0", std::vector<int64_t>{1, -1, -1, 3}}};
    for (const Graph* g : std::initializer_list<const Graph*>{&nchw, &fed, &strided}) {
        const Graph out = explicit_depthwise_padding(*g, open);
        CHECK(names_of(out) == names_of(*g));
        CHECK(find(out, "dw")->text_attr("padding") == "SAME");
    }
}

TEST_CASE("the Pad's names are fresh where the graph holds them already") {
    Graph g = depthwise({8, 8, 3, 1});
    g.push_back(host(float_node("dw/explicit_pad", "Relu", {"out"}, ""), 4));
    const Graph out = explicit_depthwise_padding(g, {});
    CHECK(find(out, "dw")->inputs[0] == "dw/explicit_pad_1");
    CHECK(find(out, "dw/explicit_pad_1/paddings") != nullptr);
}

TEST_CASE("deferred values are read once, for every copy, when first wanted, and let go on release; folding reads them once") {
    int reads = 0;
    FloatValues w = FloatValues::deferred(4, [&reads] {
        ++reads;
        return std::vector<float>{1, 2, 3, 4};
    });
    const FloatValues copy = w;
    CHECK((w.size() == 4 && w.deferred() && reads == 0));
    CHECK(copy[2] == 3.0f);
    CHECK((w == std::vector<float>{1, 2, 3, 4} && !w.deferred() && reads == 1));

    // Let go, they are read again when wanted; values given as they stand stay.
    w.release();
    CHECK((w.deferred() && copy.deferred() && w.size() == 4));
    CHECK((copy[3] == 4.0f && reads == 2));
    const FloatValues given{5, 6};
    given.release();
    CHECK((!given.deferred() && given == std::vector<float>{5, 6}));

    FloatValues short_read = FloatValues::deferred(4, [] { return std::vector<float>{1}; });
    CHECK_FAILS_WITH(short_read.vector(), npu::ErrorKind::Assertion, "[BUG] a constant's values are 1 elements");

    // A Mul over a weight whose values are not read yet folds here, reading them once.
    int weight_reads = 0;
    Node weight = host(float_const("w", {2}, FloatValues::deferred(2, [&weight_reads] {
                                       ++weight_reads;
                                       return std::vector<float>{2, 3};
                                   }),
                                   ""),
                       1);
    Node scale = host(float_const("s", {2}, std::vector<float>{4, 5}, ""), 2);
    Graph g{input("x"), weight, scale, host(float_node("scaled", "Mul", {"w", "s"}, ""), 3),
            host(float_node("out", "Mul", {"x", "scaled"}, ""), 4)};
    ConstantFolding read(g, {"x"});
    CHECK(weight_reads == 0);
    CHECK(read.evaluate_here().empty());
    const Graph folded = read.result({"out"});
    CHECK(names_of(folded) == std::vector<std::string>{"x", "scaled", "out"});
    CHECK(find(folded, "scaled")->value->floats == std::vector<float>{8, 15});
    CHECK(weight_reads == 1);
}
