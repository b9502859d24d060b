// The GraphDef rewrites over typed graphs: input references, weight splits (values of
// each part, weights still read elsewhere), the SELU chain, the batch-norm numbers, the
// constant Mul and Add folds (channel order of each weight kind, what stays).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ir/constant_eval.hpp"
#include "platform/graphdef_rewrite_core/load_transforms.hpp"
#include "platform/graphdef_rewrite_core/rewrite_graph.hpp"
#include "platform/graphdef_rewrite_core/window_rewrites.hpp"
#include "test_support.hpp"

using namespace npu::graphdef_rewrite;

namespace {

// Gives the placeholder source 0. A test that needs another number wraps the result in original(),
// as the SELU test does for "ctl".
Node placeholder(const std::string& name) {
    Node n;
    n.name = name;
    n.op = "Placeholder";
    n.source = 0;
    return n;
}

// Takes the node by value, so the caller's own node keeps its source. The number matters to tests
// that ask where a rewritten node came from: a part of a split convolution, for instance, is
// expected to carry the source of the convolution it was copied from.
Node original(Node n, int64_t source) {
    n.source = source;
    return n;
}

// Returns a reference into g, so g must outlive it and must not be resized while it is in use. If
// two nodes shared a name, the first would be returned.
const Node& named(const Graph& g, const std::string& name) {
    for (const Node& n : g)
        if (n.name == name) return n;
    // FAIL throws out of the test case, so the return behind it only satisfies the compiler and is
    // not reached for an absent name.
    FAIL("no node " << name);
    return g.front();
}

bool has(const Graph& g, const std::string& name) {
    for (const Node& n : g)
        if (n.name == name) return true;
    return false;
}

// Element i holds the value i, so a weight cut, transposed or scaled by a rewrite shows in its
// values which source element each number came from.
std::vector<float> iota(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return v;
}

}  // namespace

TEST_CASE("input references name their node, as TensorFlow's import looks it up") {
    CHECK(node_of_input("conv") == "conv");
    // The port is dropped only when the text after the colon is made of digits. A leading zero
    // still counts, so ":01" is stripped like ":1", while ": 1" with its space is no port and the
    // whole text stays the name.
    CHECK(node_of_input("conv:1") == "conv");
    CHECK(node_of_input("conv:01") == "conv");
    CHECK(node_of_input("^conv") == "conv");
    CHECK(node_of_input("a/b:12") == "a/b");
    // TensorFlow reads a port after a "^" as the port of a node "^a/b", which no graph holds
    CHECK(node_of_input("^a/b:12") == "^a/b");
    CHECK(node_of_input("conv: 1") == "conv: 1");
    CHECK(is_control_input("^conv"));
    // A "^" together with a port does not make a control input. The text is read as a data input
    // of a node whose name begins with "^", which agrees with the name node_of_input gives for
    // "^a/b:12".
    CHECK_FALSE(is_control_input("^conv:0"));
    // The port is compared as a number and not as text, so "00" is output 0.
    CHECK(reads_first_output("conv:00"));
    CHECK_FALSE(reads_first_output("conv:1"));
}

TEST_CASE("a node's inputs read by place follow the held readings, and the text rule for refused forms") {
    // valid forms, forms TensorFlow refuses (no reading held), and a port after a "^"
    const std::vector<std::string> forms{"conv", "conv:0", "conv:01", "conv:3", "^conv", "^a/b:12",
                                         "conv: 1", "a:-1", ":1", "a:", "a:2147483648"};
    // The input list answers questions by place, and the free functions answer them from the text
    // alone. The loop below holds the two ways against each other for each form, so a change to
    // the parsing of one has to be made in the other as well.
    Node n;
    n.inputs = forms;
    REQUIRE(n.inputs.size() == forms.size());
    for (size_t k = 0; k < forms.size(); ++k) {
        CAPTURE(forms[k]);
        CHECK(input_node(n.inputs, k) == node_of_input(forms[k]));
        CHECK(is_control_input(n.inputs, k) == is_control_input(forms[k]));
        CHECK(is_data_input(n.inputs, k) == is_data_input(forms[k]));
        CHECK(reads_first_output(n.inputs, k) == reads_first_output(forms[k]));
    }
    // an edit through the setters is read as it is made: no stale reading survives it
    n.inputs.set(0, "^other");
    CHECK(input_node(n.inputs, 0) == "other");
    CHECK(is_control_input(n.inputs, 0));
    // Place 4 held "^conv", the plain control input among the forms. After this edit it is a data
    // input on port 2, so the kind and the port of the place must both be read anew.
    n.inputs.set(4, "x:2");
    CHECK(input_node(n.inputs, 4) == "x");
    CHECK_FALSE(reads_first_output(n.inputs, 4));
    // There are 11 forms, and 10 data inputs are expected. "^a/b:12" at place 5 counts as data
    // because of its port, and the old control input at place 4 has been overwritten, which leaves
    // place 0 alone as control.
    CHECK(data_inputs(n).size() == forms.size() - 1);  // "^other" is the one control input left
    // the places of the data inputs: every place but the controls, in order, each naming its text
    const std::vector<size_t> places = data_input_places(n);
    const std::vector<size_t> want{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // all but 0 ("^other")
    CHECK(places == want);
    const std::vector<std::string> texts = data_inputs(n);
    // The sizes have to agree before the loop indexes both lists by the same i, hence REQUIRE and
    // not CHECK.
    REQUIRE(texts.size() == places.size());
    for (size_t i = 0; i < places.size(); ++i) CHECK(texts[i] == n.inputs[places[i]]);
}

// One input channel of the filter holds 1 * 1 * 2 values, which at two bytes each take 4 bytes.
// The limit of 8 bytes therefore holds two channels, and the three channels are cut into channels
// 0 and 1, then channel 2.
TEST_CASE("a depthwise split takes each group's input channels with their multipliers") {
    // filter [1, 1, C=3, M=2] holding 0..5: channel c, multiplier m at c * 2 + m
    Graph g{placeholder("x"), original(float_const("w", {1, 1, 3, 2}, iota(6), ""), 1),
            original(float_node("dw", "DepthwiseConv2dNative", {"x", "w"}, ""), 2)};
    const Graph out = split_weights(g, {"DepthwiseConv2dNative"}, 2 * 2 * 2);  // two channels a part
    const Node& concat = named(out, "dw");
    REQUIRE(concat.op == "ConcatV2");
    // Parts are named after the first channel they take and not after their count, which is why
    // "dw/part_2" follows "dw/part_0". The axis is the last input of the ConcatV2.
    CHECK(concat.inputs == std::vector<std::string>{"dw/part_0", "dw/part_2", "dw/axis"});
    // N counts the joined tensors alone: two parts, although the node has three inputs.
    CHECK(concat.attrs.at("N").i == 2);
    // With channel c and multiplier m at c * 2 + m, channels 0 and 1 own the values 0 to 3 and
    // channel 2 owns 4 and 5. The multipliers of a channel stay together in one part.
    CHECK(named(out, "dw/filter_0").value->floats == std::vector<float>{0, 1, 2, 3});
    CHECK(named(out, "dw/filter_2").value->floats == std::vector<float>{4, 5});
    CHECK(named(out, "dw/filter_2").value->shape == std::vector<int64_t>{1, 1, 1, 2});
    CHECK(named(out, "dw/part_2").inputs == std::vector<std::string>{"dw/input_2", "dw/filter_2"});
    CHECK(named(out, "dw/part_2").source == 2);  // a copy of the convolution, attributes kept
    // In a Slice a size of -1 takes the rest of that axis. Batch, height and width pass whole, and
    // the last axis gives the single channel that this part's filter covers.
    CHECK(named(out, "dw/size_2").value->ints == std::vector<int64_t>{-1, -1, -1, 1});
    // The split parts read their own filters, so the whole weight has no reader left and leaves
    // the graph.
    CHECK_FALSE(has(out, "w"));
}

// Under transpose_b the weight is [M, K], with an output channel in each row, here three rows of K
// = 2. A row of two values takes 4 bytes at two bytes a value, so a limit of 4 gives three parts
// and a limit of 8 gives parts of two rows and one row.
TEST_CASE("a split MatMul under transpose_b cuts the weights' rows into plain parts; a weight read elsewhere stays") {
    Node mm = float_node("mm", "MatMul", {"x", "w"}, "");
    mm.attrs["transpose_b"] = Attr::flag(true);
    Graph g{placeholder("x"), original(float_const("w", {3, 2}, iota(6), ""), 1), original(mm, 2),
            original(float_node("other", "Mul", {"x", "w"}, ""), 3)};
    const Graph out = split_weights(g, {"MatMul"}, 2 * 2);  // one row [1, K=2] a part
    // Three parts and the axis of the ConcatV2 make four inputs.
    CHECK(named(out, "mm").inputs.size() == 4);
    CHECK(named(out, "mm/filter_1").value->floats == std::vector<float>{2, 3});
    // Row 1 of the weight is {2, 3}. It is stored as [K = 2, M = 1], the layout of a MatMul
    // without transpose_b, so the flag on the part has to be cleared with it: a part with the new
    // layout and the old flag would multiply along the wrong axis.
    CHECK(named(out, "mm/filter_1").value->shape == std::vector<int64_t>{2, 1});
    const Node& part = named(out, "mm/part_1");
    // Two things are asked: that the flag now reads false, and that the attribute is listed in the
    // node's changed set. The part is a copy of the original node, so the list is what tells an
    // altered attribute from one carried over.
    CHECK((part.changed.count("transpose_b") && !part.flag_attr("transpose_b")));

    // a [3, 2] weight cut into rows of two: each part's [2, K] rows come back as [K, 2]
    const Graph two = split_weights(g, {"MatMul"}, 2 * 2 * 2);
    // The first two rows, {0, 1} and {2, 3}, are transposed into [2, 2], which gives {0, 2, 1, 3}.
    CHECK(named(two, "mm/filter_0").value->floats == std::vector<float>{0, 2, 1, 3});
    // The parts compute separate output columns, so they are joined along axis 1 of the product.
    CHECK(named(out, "mm/axis").value->ints == std::vector<int64_t>{1});
    CHECK(has(out, "w"));
}

// The weight has 8 values, 16 bytes at two bytes each, and one output channel takes 2 values, 4
// bytes. A limit of 16 holds the weight exactly and counts as fitting. With limits of 3 and 0 not
// one channel fits, and the convolution is left whole.
TEST_CASE("weights that fit, or of which not one channel fits, are not split") {
    Graph g{placeholder("x"), original(float_const("w", {1, 1, 2, 4}, iota(8), ""), 1),
            original(float_node("conv", "Conv2D", {"x", "w"}, ""), 2)};
    for (int64_t cache : {16, 3, 0}) {
        const Graph out = split_weights(g, {"Conv2D"}, cache);
        CHECK(out.size() == 3);
        CHECK(named(out, "conv").op == "Conv2D");
    }
}

TEST_CASE("a rewrite that changes nothing hands its graph on as it stands, not copied") {
    // Each rewrite finds a node of the type it looks for that it must leave: a weight
    // that fits the cache, a Selu of another element type, a Mul by a value that is not
    // constant, a MatMul of unknown input shape, a depthwise convolution already VALID,
    // a BatchToSpaceND of no chain.
    Node valid = float_node("dw", "DepthwiseConv2dNative", {"x", "w"}, "");
    valid.attrs["padding"] = Attr::text("VALID");
    Node half_selu = float_node("s", "Selu", {"x"}, "");
    half_selu.attrs["T"] = Attr::type(19);
    Graph g{placeholder("x"), original(float_const("w", {1, 1, 2, 4}, iota(8), ""), 1),
            original(float_node("conv", "Conv2D", {"x", "w"}, ""), 2), original(float_node("m", "Mul", {"conv", "x"}, ""), 3),
            original(float_node("mm", "MatMul", {"x", "w"}, ""), 4), original(valid, 5), original(half_selu, 6),
            original(float_node("b2s", "BatchToSpaceND", {"x", "w", "w"}, ""), 7)};
    // The names are taken before the loop, because the graph is moved through each rewrite and
    // comes back in the same variable.
    const std::vector<std::string> names = [&] {
        std::vector<std::string> out;
        for (const Node& n : g) out.push_back(n.name);
        return out;
    }();
    // Each entry is a plain function pointer, so the lambdas capture nothing and fix the further
    // arguments themselves. They take the graph by value and move it on, which lets an unchanged
    // graph travel through without a copy.
    const std::vector<std::pair<const char*, Graph (*)(Graph)>> rewrites{
        {"split_weights", [](Graph x) { return split_weights(std::move(x), {"Conv2D", "MatMul"}, 64); }},
        {"split_selu", [](Graph x) { return split_selu(std::move(x)); }},
        {"fold_batch_norms", [](Graph x) { return fold_batch_norms(std::move(x), {}); }},
        {"matmul_to_conv2d", [](Graph x) { return matmul_to_conv2d(std::move(x), {}); }},
        {"dilate_space_to_batch", [](Graph x) { return dilate_space_to_batch(std::move(x)); }},
        {"explicit_depthwise_padding", [](Graph x) { return explicit_depthwise_padding(std::move(x), {}); }},
    };
    for (const auto& [name, rewrite] : rewrites) {
        CAPTURE(name);
        const Node* nodes = g.data();
        g = rewrite(std::move(g));
        // Moving a vector hands over its buffer, so the same data pointer shows that the nodes
        // were neither copied nor rebuilt. The names are compared as well, because a rewrite could
        // alter nodes inside the same buffer.
        CHECK(g.data() == nodes);
        std::vector<std::string> after;
        for (const Node& n : g) after.push_back(n.name);
        CHECK(after == names);
        // Node 5 is "dw", which was given VALID padding above. The explicit padding rewrite must
        // find nothing to do there and leave the attribute as it is.
        CHECK(g[5].text_attr("padding") == "VALID");
    }
}

TEST_CASE("the SELU chain is the one the fold matches, under fresh names") {
    Node selu = float_node("s", "Selu", {"x"}, "");
    // The graph already holds a node called "s/negate", a name the rewrite would use for the first
    // step of its chain. That forces the choice of a fresh name, which the last checks look at.
    Graph g{placeholder("x"), original(placeholder("ctl"), 1), original(selu, 2),
            original(float_node("s/negate", "Relu", {"s"}, ""), 3)};
    const Graph out = split_selu(g);
    const Node& result = named(out, "s");
    REQUIRE(result.op == "Sub");
    std::vector<std::string> chain;
    std::vector<float> constants;
    // Walks back from the second operand of the final Sub along first inputs until x, so the chain
    // is listed from the result towards the input. The first operand of that Sub is not visited.
    for (const Node* n = &named(out, result.inputs[1]); n->name != "x"; n = &named(out, n->inputs[0])) {
        chain.push_back(n->op);
        // A second input starting with "^" is a control input and not a constant operand, so it is
        // passed over. Steps with one input add nothing to the list.
        if (n->inputs.size() > 1 && n->inputs[1][0] != '^') constants.push_back(named(out, n->inputs[1]).value->floats[0]);
    }
    CHECK(chain == std::vector<std::string>{"Mul", "Sub", "ExpTemp", "Mul", "Relu", "Mul"});
    // Read from x forwards, the steps negate, apply Relu and negate again, which leaves min(x, 0):
    // x = -2 gives 2, 2, -2 and x = 3 gives -3, 0, 0. The 1 is subtracted behind ExpTemp, and the
    // first constant carries both SELU factors with a minus sign, because the final Sub takes this
    // branch away. The values are compared exactly as floats, so the product must be formed in
    // double and rounded once.
    CHECK(constants == std::vector<float>{static_cast<float>(-1.0507009873554805 * 1.6732632423543772), 1.0f, -1.0f, -1.0f});
    CHECK(named(out, "s/negate").op == "Relu");  // the name that was taken stays with its node
    CHECK(named(out, "s/negate_1").inputs == std::vector<std::string>{"x", "s/negate_one"});
}

TEST_CASE("a Selu or a one-row MatMul with a control input stays whole, so the refusal of its extra input names it") {
    // A control input links as an input: the parts a rewrite would make that take it over
    // would be refused under names the graph does not have.
    Graph selu{placeholder("x"), original(placeholder("ctl"), 1), original(float_node("s", "Selu", {"x", "^ctl"}, ""), 2)};
    Graph product{placeholder("x"), original(placeholder("ctl"), 1),
                  original(float_const("w", {2, 3}, iota(6), ""), 2),
                  original(float_node("mm", "MatMul", {"x", "w", "^ctl"}, ""), 3)};
    // The MatMul case is given x as [1, 2], so it is a one-row product that would otherwise be
    // rewritten. The control input is then the one thing that keeps it whole, as the plain product
    // at the end of the test shows.
    const std::vector<std::pair<Graph*, Graph (*)(Graph)>> cases{
        {&selu, [](Graph x) { return split_selu(std::move(x)); }},
        {&product, [](Graph x) { return matmul_to_conv2d(std::move(x), {{"x", std::vector<int64_t>{1, 2}}}); }},
    };
    for (const auto& [graph, rewrite] : cases) {
        const Node* nodes = graph->data();
        // The last node is copied, not referenced, because the graph that holds it is moved into
        // the rewrite on the next line.
        const Node last = graph->back();
        *graph = rewrite(std::move(*graph));
        CHECK(graph->data() == nodes);
        CHECK(graph->back().op == last.op);
        CHECK(graph->back().inputs == last.inputs);
    }
    // without the control input the product is rewritten
    Graph plain{placeholder("x"), original(float_const("w", {2, 3}, iota(6), ""), 1),
                original(float_node("mm", "MatMul", {"x", "w"}, ""), 2)};
    // The product's name goes to the Reshape behind the new convolution, so readers of "mm" still
    // find the product's result in its old shape.
    CHECK(named(matmul_to_conv2d(plain, {{"x", std::vector<int64_t>{1, 2}}}), "mm").op == "Reshape");
}

// The three numbers of the bounds are, in order, the most inputs per output, the most outputs per
// position, and the weight cache in bytes. A 0 for the inputs sets no bound, and a 0 for the cache
// means the weight is taken whole.
TEST_CASE("a one-row MatMul is refused by its name where one command cannot give the outputs of its widest part") {
    // [1, 2] x [2, 5]: 5 outputs, 20 bytes of fp16 weights (4 a column)
    const Graph product{placeholder("x"), original(float_const("w", {2, 5}, iota(10), ""), 1),
                        original(float_node("mm", "MatMul", {"x", "w"}, ""), 2)};
    const StaticShapes shapes{{"x", std::vector<int64_t>{1, 2}}};
    struct Case {
        const char* what;
        ConvCommandBounds bounds;
        const char* line;  // nullptr: rewritten
    };
    // A column takes 4 bytes, so a cache of 8 gives parts of 2 columns, within the bound of 2,
    // while a cache of 12 gives parts of 3 and is refused. A cache of 20 holds all 5 columns in
    // one part, which is then measured against 4. The message names the outputs of the whole
    // product, 5, and not those of the part. In the last case both bounds are broken and the
    // inputs are reported first.
    const Case cases[] = {
        {"outputs within the bound", {0, 5, 0}, nullptr},
        {"one output past it", {0, 4, 0},
         "[ERROR] mm gives 5 outputs per position (output channels), where one NPU convolution or fully connected "
         "layer gives 4 at most"},
        // a cache of 8 bytes cuts the weight into parts of 2 columns, of 12 bytes into parts of 3
        {"a cache whose parts fit", {0, 2, 8}, nullptr},
        {"a cache whose parts do not", {0, 2, 12}, "[ERROR] mm gives 5 outputs per position"},
        {"a cache the weight fits whole", {0, 4, 20}, "[ERROR] mm gives 5 outputs per position"},
        {"inputs past their bound first", {1, 4, 0}, "[ERROR] mm reads 2 inputs per output"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        if (!c.line) CHECK(named(matmul_to_conv2d(product, shapes, c.bounds), "mm").op == "Reshape");
        else CHECK_THROWS_WITH(matmul_to_conv2d(product, shapes, c.bounds), doctest::Contains(c.line));
    }
    // the parts the bound was checked against are those the weight-cache split makes
    const Graph split = split_weights(matmul_to_conv2d(product, shapes), {"Conv2D"}, 8);
    // The filter of the new convolution is [1, 1, 2, 5], with output channels on axis 3. Five
    // columns in parts of at most two give widths 2, 2 and 1, so the widest part has 2 outputs,
    // the width the bound check has to use for the same cache.
    std::vector<int64_t> widths;
    for (const Node& n : split)
        if (n.op == "Conv2D") widths.push_back(named(split, n.inputs[1]).value->shape.at(3));
    CHECK(widths == std::vector<int64_t>{2, 2, 1});
}

namespace {

// FusedBatchNormV3 "bn" of `input` by the constants "scale", "offset", "mean", "variance", epsilon 1.
Node fused_batch_norm(const std::string& input) {
    // The four parameter names are fixed, so a graph that uses this node has to hold constants
    // called "scale", "offset", "mean" and "variance".
    Node bn;
    bn.name = "bn";
    bn.op = "FusedBatchNormV3";
    bn.inputs = {input, "scale", "offset", "mean", "variance"};
    bn.attrs["epsilon"] = Attr{'f', 0, 1.0, {}, {}};
    return bn;
}

}  // namespace

// The factor is scale / sqrt(variance + epsilon) = 2 / sqrt(3 + 1) = 1, and the bias is offset -
// mean * factor = 1 - 3 * 1 = -2. The filter value 5 is multiplied by the factor and stays 5.
TEST_CASE("batch-norm fold numbers: scale 2, offset 1, mean 3, variance 3, epsilon 1 give 1 and -2") {
    const Node bn = fused_batch_norm("conv");
    Graph g{placeholder("x"), original(float_const("w", {1, 1, 1, 1}, {5.0f}, ""), 1),
            original(float_node("conv", "Conv2D", {"x", "w"}, ""), 2),
            original(float_const("scale", {1}, {2.0f}, ""), 3), original(float_const("offset", {1}, {1.0f}, ""), 4),
            original(float_const("mean", {1}, {3.0f}, ""), 5), original(float_const("variance", {1}, {3.0f}, ""), 6),
            original(bn, 7)};
    const Graph out = fold_batch_norms(g, {});
    CHECK(named(out, "bn").op == "BiasAdd");
    CHECK(named(out, "bn/folded_bias").value->floats == std::vector<float>{-2.0f});
    CHECK(named(out, "conv/folded_filter").value->floats == std::vector<float>{5.0f});
    CHECK(named(out, "conv").inputs[1] == "conv/folded_filter");
    CHECK_FALSE(has(out, "scale"));
    // A batch norm named in the exclusion set is left alone, and its constants stay with it, so
    // the graph keeps its node count.
    CHECK(fold_batch_norms(g, {"bn"}).size() == g.size());
}

// The fourth argument lists tensors handed to the user. Folding would put the scaling into the
// convolution, so a convolution the user reads must not be folded into. A constant that is merely
// read may be named, because the fold writes new constants and does not edit the old ones.
TEST_CASE("batch-norm fold: a tensor named as an output is read by the user") {
    const Node bn = fused_batch_norm("conv");
    Graph g{placeholder("x"), original(float_const("w", {1, 1, 1, 1}, {5.0f}, ""), 1),
            original(float_node("conv", "Conv2D", {"x", "w"}, ""), 2),
            original(float_const("scale", {1}, {2.0f}, ""), 3), original(float_const("offset", {1}, {1.0f}, ""), 4),
            original(float_const("mean", {1}, {3.0f}, ""), 5), original(float_const("variance", {1}, {3.0f}, ""), 6),
            original(bn, 7)};
    // the convolution named: nothing folds across it, so it keeps its own result
    for (const char* conv : {"conv", "conv:0"}) {
        // "conv" and "conv:0" name the same tensor, so either spelling has to stop the fold.
        const Graph kept = fold_batch_norms(g, {}, true, {"bn", conv});
        CHECK(kept.size() == g.size());
        CHECK(named(kept, "bn").op == "FusedBatchNormV3");
        CHECK(named(kept, "conv").inputs[1] == "w");
    }
    // the filter and the mean named: the fold goes on, and they stay with their own values
    const Graph out = fold_batch_norms(g, {}, true, {"bn", "w", "mean"});
    CHECK(named(out, "bn").op == "BiasAdd");
    CHECK(named(out, "conv").inputs[1] == "conv/folded_filter");
    CHECK(named(out, "w").value->floats == std::vector<float>{5.0f});
    CHECK(named(out, "mean").value->floats == std::vector<float>{3.0f});
    // "scale" was not named as an output and the folded graph no longer reads it, so it goes,
    // while "w" and "mean" stay.
    CHECK_FALSE(has(out, "scale"));
}

namespace {

// x -> `op` over the constant weight "w" -> Mul by "k" -> AddV2 of "b" -> "out".
Graph scaled_graph(const std::string& op, std::vector<int64_t> w_shape, std::vector<int64_t> k_shape,
                   std::vector<float> k, std::vector<int64_t> b_shape, std::vector<float> b) {
    // The element count is taken from the shape before the shape is moved into the weight, so the
    // weight can be filled with 0, 1, 2 and so on whatever its shape.
    Tensor sized;
    sized.shape = w_shape;
    const size_t weights = static_cast<size_t>(sized.count());
    // The order of the nodes matters to callers, since later tests edit them by position: 2 is the
    // convolution or product, 3 the factor, 4 the Mul, 5 the shift and 6 the AddV2. The AddV2
    // reads its constant first and the Mul reads it second, so the fold has to accept a constant
    // on either side.
    return {placeholder("x"), original(float_const("w", std::move(w_shape), iota(weights), ""), 1),
            original(float_node("conv", op, {"x", "w"}, ""), 2),
            original(float_const("k", std::move(k_shape), std::move(k), ""), 3),
            original(float_node("mul", "Mul", {"conv", "k"}, ""), 4),
            original(float_const("b", std::move(b_shape), std::move(b), ""), 5),
            original(float_node("add", "AddV2", {"b", "mul"}, ""), 6),
            original(float_node("out", "Relu", {"add"}, ""), 7)};
}

std::vector<std::string> ops_of(const Graph& g) {
    std::vector<std::string> ops;
    for (const Node& n : g) ops.push_back(n.op);
    return ops;
}

}  // namespace

TEST_CASE("a constant Mul and Add behind a convolution become its filter and a BiasAdd") {
    // Conv2D filter [1, 1, 2, 3] holding 0..5: output channel i % 3
    const Graph g = scaled_graph("Conv2D", {1, 1, 2, 3}, {3}, {1, 2, 3}, {1, 1, 1, 3}, {7, 8, 9});
    const Graph out = fold_batch_norms(g, {});
    CHECK(ops_of(out) == std::vector<std::string>{"Placeholder", "Const", "Conv2D", "Const", "BiasAdd", "Relu"});
    // The folded convolution's result is the scaled one, which is what "mul" used to give. Taking
    // over that name means the readers of "mul" need no edit, and no node called "conv" is left
    // with a meaning that has changed.
    const Node& conv = named(out, "mul");  // the convolution under the Mul's name
    CHECK(conv.op == "Conv2D");
    CHECK(conv.source == 2);  // a copy of the convolution, attributes kept
    CHECK(conv.inputs == std::vector<std::string>{"x", "mul/folded_filter"});
    // Element i belongs to output channel i % 3, so the factors 1, 2, 3 repeat along the values: 0
    // * 1, 1 * 2, 2 * 3, 3 * 1, 4 * 2, 5 * 3.
    CHECK(named(out, "mul/folded_filter").value->floats == std::vector<float>{0, 2, 6, 3, 8, 15});
    const Node& add = named(out, "add");
    CHECK(add.op == "BiasAdd");
    CHECK(add.text_attr("data_format") == "NHWC");
    CHECK(add.inputs == std::vector<std::string>{"mul", "add/folded_bias"});
    // The shift was written as [1, 1, 1, 3] to broadcast over the output. BiasAdd takes a vector
    // of one value per channel, so the constant is brought to [3].
    CHECK(named(out, "add/folded_bias").value->shape == std::vector<int64_t>{3});
    CHECK(named(out, "add/folded_bias").value->floats == std::vector<float>{7, 8, 9});
    for (const char* gone : {"conv", "w", "k", "b"}) CHECK_FALSE(has(out, gone));
}

// After matmul_to_conv2d the Mul reads a Reshape and not the convolution. The fold has to look
// through it, scale the filter behind it, and give the Mul's name to the Reshape, since that is
// the node whose shape the readers expect.
TEST_CASE("a Mul and Add behind a one-row MatMul fold through the Reshape of its 1x1 convolution") {
    // MatMul weights [2, 3] holding 0..5, scaled along their columns by 1, 2, 3
    const Graph product = scaled_graph("MatMul", {2, 3}, {3}, {1, 2, 3}, {3}, {7, 8, 9});
    const Graph g = matmul_to_conv2d(product, {{"x", std::vector<int64_t>{1, 2}}});
    REQUIRE(named(g, "conv").op == "Reshape");  // the product's name on the Reshape behind the convolution
    const Graph out = fold_batch_norms(g, {});
    const Node& reshape = named(out, "mul");  // the Reshape under the Mul's name
    REQUIRE(reshape.op == "Reshape");
    CHECK(reshape.inputs.size() == 2);
    const Node& conv = named(out, reshape.inputs[0]);
    REQUIRE(conv.op == "Conv2D");
    const Node& filter = named(out, conv.inputs[1]);
    CHECK(filter.value->shape == std::vector<int64_t>{1, 1, 2, 3});
    // The [2, 3] matrix becomes a [1, 1, 2, 3] filter with its values in the same order, so the
    // columns scaled by 1, 2, 3 give the same six numbers as a plain convolution.
    CHECK(filter.value->floats == std::vector<float>{0, 2, 6, 3, 8, 15});
    const Node& add = named(out, "add");
    REQUIRE(add.op == "BiasAdd");
    CHECK(add.inputs == std::vector<std::string>{"mul", "add/folded_bias"});
    CHECK(named(out, "add/folded_bias").value->floats == std::vector<float>{7, 8, 9});
    for (const char* gone : {"conv", "k", "b"}) CHECK_FALSE(has(out, gone));
    const std::vector<std::string> ops = ops_of(out);
    CHECK(std::count(ops.begin(), ops.end(), "Mul") == 0);
    CHECK(std::count(ops.begin(), ops.end(), "BiasAdd") == 1);
    // a Reshape that moves the channels off the last axis stays, and so does its Mul
    Graph moved = g;
    // A target of [3, 1] puts the three outputs on the first axis. A factor of three values would
    // then no longer run along the channels, so scaling the filter by it would change the result.
    for (Node& n : moved)
        if (n.name == "conv/shape_out") n.value->ints = {3, 1};
    CHECK(ops_of(fold_batch_norms(moved, {})) == ops_of(moved));
}

TEST_CASE("behind a bias add, both forms fold the bias with them into one bias add") {
    // conv (filter 5) + bias 4: FusedBatchNorm scale 2, offset 1, mean 3, variance 3,
    // epsilon 1 gives the factor 1 and the bias (4 - 3) * 1 + 1 = 2; Mul by 2 and AddV2 of
    // 7 give the filter 10 and the bias 4 * 2 + 7 = 15
    const Node bn = fused_batch_norm("bias");
    const Graph biased{placeholder("x"), original(float_const("w", {1, 1, 1, 1}, {5.0f}, ""), 1),
                       original(float_node("conv", "Conv2D", {"x", "w"}, ""), 2),
                       original(float_const("b", {1}, {4.0f}, ""), 3),
                       original(float_node("bias", "BiasAdd", {"conv", "b"}, ""), 4)};
    Graph fused = biased;
    for (const char* p : {"scale", "offset", "mean", "variance"}) {
        // The values are looked up by name, so the four constants built here match what
        // fused_batch_norm reads. They share one source number, which this test does not look at.
        const std::map<std::string, float> v{{"scale", 2}, {"offset", 1}, {"mean", 3}, {"variance", 3}};
        fused.push_back(original(float_const(p, {1}, {v.at(p)}, ""), 5));
    }
    fused.push_back(original(bn, 6));
    fused.push_back(original(float_node("out", "Relu", {"bn"}, ""), 7));
    Graph keras = biased;
    keras.push_back(original(float_const("k", {1}, {2.0f}, ""), 5));
    keras.push_back(original(float_node("mul", "Mul", {"bias", "k"}, ""), 6));
    keras.push_back(original(float_const("s", {1}, {7.0f}, ""), 7));
    keras.push_back(original(float_node("add", "AddV2", {"mul", "s"}, ""), 8));
    keras.push_back(original(float_node("out", "Relu", {"add"}, ""), 9));
    // Both graphs are expected to end in the same six operations and to differ only in the name of
    // the joined bias add and in the numbers, so one loop checks them.
    struct Case {
        const char* name;
        const Graph* graph;
        const char* joined;  // the one bias add, named as the last node folded
        float filter, bias;
    };
    for (const Case& c : {Case{"FusedBatchNorm", &fused, "bn", 5.0f, 2.0f},
                          Case{"Mul and AddV2", &keras, "add", 10.0f, 15.0f}}) {
        const std::string name = c.name;
        CAPTURE(name);
        const Graph out = fold_batch_norms(*c.graph, {});
        // The two forms need not leave their nodes in the same order, so the operation types are
        // sorted before they are compared.
        std::vector<std::string> ops = ops_of(out);
        std::sort(ops.begin(), ops.end());
        CHECK(ops == std::vector<std::string>{"BiasAdd", "Const", "Const", "Conv2D", "Placeholder", "Relu"});
        const Node& joined = named(out, c.joined);
        REQUIRE(joined.op == "BiasAdd");
        // The joined bias add reads the convolution directly, so the earlier bias add is bypassed.
        // The convolution keeps its own name here, unlike in the test without a bias, because the
        // name of the last folded node goes to the bias add.
        CHECK(joined.inputs[0] == "conv");
        CHECK(named(out, joined.inputs[1]).value->floats == std::vector<float>{c.bias});
        CHECK(named(out, named(out, "conv").inputs[1]).value->floats == std::vector<float>{c.filter});
        for (const char* gone : {"w", "b", "bias", "k", "mul", "s", "scale"}) CHECK_FALSE(has(out, gone));
    }
}

TEST_CASE("the per-channel factor follows each weight's output channels") {
    struct Case {
        const char* name;
        std::string op;
        std::vector<int64_t> w_shape;
        bool transpose_b;
        std::vector<int64_t> k_shape;
        std::vector<float> k;
        std::vector<float> folded;  // the weight 0..n-1 scaled
    };
    // The factor has to follow the weight's own layout. Under transpose_b the rows are the
    // outputs, so {0, 1}, {2, 3}, {4, 5} are scaled by 1, 2, 3 into 0, 1, 4, 6, 12, 15. Scaling
    // the columns there would mix the channels. In the scalar case 0 * -2 is -0, which compares
    // equal to 0.
    const Case cases[] = {
        // depthwise [1, 1, C=2, M=2]: output channel c * 2 + m is the trailing index
        {"depthwise", "DepthwiseConv2dNative", {1, 1, 2, 2}, false, {1, 1, 1, 4}, {1, 2, 3, 4}, {0, 2, 6, 12}},
        // MatMul [K=2, M=3]: the columns
        {"matmul", "MatMul", {2, 3}, false, {1, 3}, {1, 2, 3}, {0, 2, 6, 3, 8, 15}},
        // MatMul under transpose_b, weights [M=3, K=2]: the rows
        {"matmul transpose_b", "MatMul", {3, 2}, true, {3}, {1, 2, 3}, {0, 1, 4, 6, 12, 15}},
        // a scalar, of any rank that does not widen the output
        {"scalar", "Conv2D", {1, 1, 1, 2}, false, {1, 1}, {-2}, {0, -2}},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        CAPTURE(name);
        // The shift is passed with an empty shape and one value, a true scalar, so the bias has no
        // length of its own and must take the channel count from the weight.
        Graph g = scaled_graph(c.op, c.w_shape, c.k_shape, c.k, {}, {0.5f});
        if (c.transpose_b) g[2].attrs["transpose_b"] = Attr::flag(true);
        const Graph out = fold_batch_norms(g, {});
        CHECK(named(out, "mul").op == c.op);
        CHECK(named(out, "mul/folded_filter").value->floats == c.folded);
        CHECK(named(out, "mul/folded_filter").value->shape == c.w_shape);
        // the scalar bias comes out as a vector of the channel count
        const int64_t channels = static_cast<int64_t>(c.k.size() == 1 ? c.w_shape[3] : c.k.size());
        // For a factor with one value per channel the length is the number of factors. For the
        // one-value factor it is read from axis 3 of the weight, which works because the scalar
        // case is a Conv2D with a weight of rank 4.
        CHECK(named(out, "add/folded_bias").value->floats == std::vector<float>(static_cast<size_t>(channels), 0.5f));
    }
}

TEST_CASE("a Mul or Add that cannot fold stays; weights other nodes read keep their values") {
    // Each case starts from a graph that would fold completely and makes one change, or excludes
    // one node. The two flags tell what still folds.
    struct Case {
        const char* name;
        void (*change)(Graph&);
        std::set<std::string> exclude;
        bool mul_folds, add_folds;
    };
    // The Add can fold only where it ends up reading a convolution, so a Mul that stays keeps its
    // Add too. The [1, 1, 1, 1, 3] factor has the right number of values, but its fifth axis would
    // widen a result of rank 4. A second reader of the convolution or of the Mul needs the value
    // before the next step, and that stops the step. A second reader of the filter does not, since
    // the folded filter is a new constant.
    const Case cases[] = {
        {"convolution read elsewhere", [](Graph& g) { g.push_back(float_node("other", "Relu", {"conv"}, "")); }, {},
         false, false},
        {"convolution read by control", [](Graph& g) { g.push_back(float_node("other", "Relu", {"x", "^conv"}, "")); },
         {}, false, false},
        {"factor along a non-channel axis", [](Graph& g) { g[3].value->shape = {3, 1, 1, 1}; }, {}, false, false},
        {"factor widening the output", [](Graph& g) { g[3].value->shape = {1, 1, 1, 1, 3}; }, {}, false, false},
        {"factor of another length", [](Graph& g) { g[3].value->shape = {2}, g[3].value->floats = {1, 2}; }, {},
         false, false},
        {"integer Mul", [](Graph& g) { g[4].attrs["T"] = Attr::type(DT_INT32); }, {}, false, false},
        {"channels first", [](Graph& g) { g[2].attrs["data_format"] = Attr::text("NCHW"); }, {}, false, false},
        {"Mul excluded", [](Graph&) {}, {"mul"}, false, false},
        {"Add excluded", [](Graph&) {}, {"add"}, true, false},
        {"Mul read elsewhere", [](Graph& g) { g.push_back(float_node("other", "Relu", {"mul"}, "")); }, {}, true,
         false},
        {"shift along a non-channel axis", [](Graph& g) { g[5].value->shape = {1, 3, 1, 1}; }, {}, true, false},
        {"Add of two tensors", [](Graph& g) { g[6].inputs = {"mul", "x"}; }, {}, true, false},
        {"shared filter", [](Graph& g) { g.push_back(float_node("other", "Conv2D", {"x", "w"}, "")); }, {}, true,
         true},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        CAPTURE(name);
        // The graph is built anew for each case, because the change edits nodes in place.
        Graph g = scaled_graph("Conv2D", {1, 1, 2, 3}, {3}, {1, 2, 3}, {3}, {7, 8, 9});
        c.change(g);
        const Graph out = fold_batch_norms(g, c.exclude);
        CHECK(named(out, "mul").op == (c.mul_folds ? "Conv2D" : "Mul"));
        // A Mul that folds hands its name to the convolution, so a node called "conv" is left
        // exactly when the Mul did not fold.
        CHECK(has(out, "conv") == !c.mul_folds);
        CHECK(named(out, "add").op == (c.add_folds ? "BiasAdd" : "AddV2"));
        if (!c.mul_folds) CHECK(out.size() == g.size());
        // a weight that stays is the one it was
        if (has(out, "w")) CHECK(named(out, "w").value->floats == iota(6));
        // Worked out from the graph before the fold: the weight must survive if its convolution
        // was not folded, or if a node other than "conv" reads it. Dropping it in the second case
        // would leave that node with an input that does not exist.
        bool w_read_elsewhere = false;
        for (const Node& n : g)
            if (n.name != "conv" && std::find(n.inputs.begin(), n.inputs.end(), "w") != n.inputs.end())
                w_read_elsewhere = true;
        CHECK(has(out, "w") == (!c.mul_folds || w_read_elsewhere));
    }
}

namespace {

// A -1 in the shape marks a dimension left free, as a batch size often is.
Node shaped_placeholder(const std::string& name, std::vector<int64_t> shape) {
    Node n = placeholder(name);
    n.attrs["shape"] = Attr::ints(std::move(shape));
    return n;
}

// The constant is one-dimensional unless the caller clears its shape afterwards, as the tests do
// when they need a scalar. With has_values false, code that reads constants has to take the
// integers and must not expect float values.
Node host_int_const(const std::string& name, std::vector<int64_t> values) {
    Node n = int_const(name, std::move(values), "");
    n.value->has_values = false;  // as read from the host: integers only
    n.source = 1;
    return n;
}

}  // namespace

// With SAME padding and a stride of 2 each size is halved and rounded up: 7 gives 4 and 9 gives 5,
// and the filter gives 8 channels. The Mean over axes 1 and -2, which is axis 2 at rank 4, leaves
// [1, 8]. The Reshape to [-1, 8] has 160 values to place, so its first size is 20.
TEST_CASE("static shapes follow convolutions, reshapes and reductions; unknown or huge sizes give none") {
    Node conv = float_node("conv", "Conv2D", {"x", "w"}, "");
    conv.attrs["strides"] = Attr::ints({1, 2, 2, 1});
    conv.attrs["padding"] = Attr::text("SAME");
    Node mean = float_node("mean", "Mean", {"conv", "axes"}, "");
    Node reshape = float_node("flat", "Reshape", {"conv:0", "target"}, "");
    // Two nodes that read each other: the shape search has to end on such a loop and report
    // nothing.
    Node loop_a = float_node("loop_a", "Relu", {"loop_b"}, ""), loop_b = float_node("loop_b", "Relu", {"loop_a"}, "");
    Node huge_conv = conv;
    huge_conv.name = "huge_conv";
    huge_conv.inputs = {"huge", "w"};
    Graph g{shaped_placeholder("x", {1, 7, 9, 3}), float_const("w", {3, 3, 3, 8}, iota(216), ""), conv,
            host_int_const("axes", {1, -2}), mean, host_int_const("target", {-1, 8}), reshape,
            shaped_placeholder("batchless", {-1, 4}), float_node("relu", "Relu", {"batchless"}, ""), loop_a, loop_b,
            shaped_placeholder("huge", {1, INT64_MAX, 9, 3}), huge_conv,
            float_node("second", "Relu", {"conv:1"}, "")};
    // The answer is keyed by the text that was asked for, so "conv" and "conv:0" each get an entry
    // of their own.
    const StaticShapes s = known_static_shapes(
        g, {"conv", "mean", "flat", "relu", "loop_a", "huge_conv", "second", "missing", "conv:0"});
    CHECK(*s.at("conv") == std::vector<int64_t>{1, 4, 5, 8});
    CHECK(*s.at("conv:0") == std::vector<int64_t>{1, 4, 5, 8});
    CHECK(*s.at("mean") == std::vector<int64_t>{1, 8});
    CHECK(*s.at("flat") == std::vector<int64_t>{20, 8});
    // A shape with a free size is not reported in part, so "relu" has no entry at all. The height
    // of INT64_MAX must not wrap round into a plausible size, and "second" reads output 1 of the
    // convolution, for which no shape is known.
    for (const char* unknown : {"relu", "loop_a", "huge_conv", "second", "missing"}) CHECK(!s.count(unknown));
}

TEST_CASE("a given input shape fixes a free batch, and a Keras Flatten's shape computation follows it") {
    // Reshape(y, Pack(StridedSlice(Shape(y), [0], [1], [1], shrink), -1)) over [None, 4, 4, 2]
    Node shape = float_node("shape", "Shape", {"x"}, "");
    Node batch = float_node("batch", "StridedSlice", {"shape", "b", "e", "s"}, "");
    // Bit 0 of the mask drops axis 0, so the slice gives a scalar and not a vector of one value.
    batch.attrs["shrink_axis_mask"] = Attr::integer(1);
    Node pack = float_node("pack", "Pack", {"batch", "minus_one"}, "");
    pack.attrs["axis"] = Attr::integer(0);
    Node flat = float_node("flat", "Reshape", {"x", "pack"}, "");
    // a step of 2: its values not computed, its shape the slice's window
    Node wide = float_node("wide", "StridedSlice", {"shape", "b", "e", "two"}, "");
    Node minus_one = host_int_const("minus_one", {-1});
    // Pack stacks values of equal shape. The batch size is a scalar after the shrink, so the -1
    // beside it has to be a scalar too.
    minus_one.value->shape = {};  // a scalar
    Graph g{shaped_placeholder("x", {-1, 4, 4, 2}), shape, host_int_const("b", {0}), host_int_const("e", {1}),
            host_int_const("s", {1}), host_int_const("two", {2}), batch, minus_one, pack, flat, wide};
    const std::vector<std::string> asked{"x", "shape", "batch", "pack", "flat", "wide"};
    CHECK(known_static_shapes(g, asked).empty());  // the batch unknown: nothing follows
    // Giving the batch as 3 makes the whole chain computable: Shape gives [3, 4, 4, 2], the slice
    // gives 3, Pack gives [3, -1], and the Reshape puts the 96 values into [3, 32].
    const StaticShapes s = known_static_shapes(g, asked, {{"x", {3, 4, 4, 2}}});
    CHECK(*s.at("x") == std::vector<int64_t>{3, 4, 4, 2});
    CHECK(*s.at("shape") == std::vector<int64_t>{4});
    CHECK(*s.at("batch") == std::vector<int64_t>{});
    CHECK(*s.at("pack") == std::vector<int64_t>{2});
    CHECK(*s.at("flat") == std::vector<int64_t>{3, 32});
    CHECK(*s.at("wide") == std::vector<int64_t>{1});
    // a given shape the declared one does not take (another rank, a declared dimension
    // other) fixes nothing
    CHECK(known_static_shapes(g, {"x"}, {{"x", {3, 4, 4}}}).empty());
    CHECK(known_static_shapes(g, {"x"}, {{"x", {3, 5, 4, 2}}}).empty());
}

TEST_CASE("an _output_shapes attribute is checked against the shape the graph gives its first output") {
    // The shape is optional because two declarations differ: no value means that even the rank is
    // unknown, and an empty list means a scalar, of known rank 0.
    auto declaring = [](Node n, std::optional<std::vector<int64_t>> shape) {
        n.declared_output_shape = std::move(shape);
        return n;
    };
    const Node x = shaped_placeholder("x", {1, 8, 8, 4});
    struct Case {
        const char* what;
        std::optional<std::vector<int64_t>> declared;
        const char* line;  // nullptr: taken
    };
    // A -1 in a declared shape agrees with whatever size the graph gives on that axis, but the
    // rank must still match. That is why [] is refused where a missing shape is taken.
    const Case cases[] = {
        {"the same shape", std::vector<int64_t>{1, 8, 8, 4}, nullptr},
        {"sizes left unknown", std::vector<int64_t>{-1, 8, -1, 4}, nullptr},
        {"an unknown rank", std::nullopt, nullptr},
        {"another rank", std::vector<int64_t>{1, 8},
         "[ERROR] node 'relu' (Relu): its attribute _output_shapes gives output 0 the shape [1, 8], where the graph makes "
         "it of shape [1, 8, 8, 4] (TensorFlow's import refuses a graph whose _output_shapes disagrees with it)"},
        {"a scalar", std::vector<int64_t>{}, "[ERROR] node 'relu' (Relu): its attribute _output_shapes gives output 0 the "
                                             "shape [], where the graph makes it of shape [1, 8, 8, 4]"},
        {"another size", std::vector<int64_t>{1, 8, 8, 5}, "the shape [1, 8, 8, 5], where"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const Graph g{x, declaring(float_node("relu", "Relu", {"x"}, ""), c.declared)};
        if (!c.line) CHECK_NOTHROW(check_declared_output_shapes(g));
        else CHECK_THROWS_WITH(check_declared_output_shapes(g), doctest::Contains(c.line));
    }
    // sizes the graph does not tell (a batch left free) are not checked here
    CHECK_NOTHROW(check_declared_output_shapes(
        {shaped_placeholder("x", {-1, 8}), declaring(float_node("relu", "Relu", {"x"}, ""), std::vector<int64_t>{3, 8})}));
}

TEST_CASE("an _output_shapes attribute of a kind that keeps its input's rank is checked by rank where sizes are unknown") {
    auto declaring = [](Node n, std::vector<int64_t> shape) {
        n.declared_output_shape = std::move(shape);
        return n;
    };
    using Shape = std::vector<int64_t>;
    // the batch left free, the slice's window and the tile's multiples computed at run time
    const Graph inputs{shaped_placeholder("x", {-1, 8, 8, 4}), shaped_placeholder("v", {-1, 8}),
                       shaped_placeholder("w", {-1, 1, 8}), shaped_placeholder("c", {4}), placeholder("begin"), placeholder("sizes"),
                       placeholder("multiples"), placeholder("free"), int_const("axis", {3}, "")};
    struct Case {
        const char* what;
        // Nodes in front of the last one build up the value it reads, so a case can test how a
        // rank travels through a Split, a Switch or another node's declaration.
        std::vector<Node> nodes;  // the last declares its first output's shape
        const char* line;         // nullptr: taken
    };
    // The rank comes from different places. Slice and Tile keep their input's rank, AddV2 takes
    // the larger of its two, and convolutions, poolings and MatMul have a fixed rank of 4, 4 and 2
    // even when nothing is known of their data. Where no rule gives a rank, as for StridedSlice
    // with its masks or output 1 of the batch norm, the declaration is taken as it stands, so a
    // missing rule must not lead to a refusal.
    const Case cases[] = {
        {"a slice of another rank",
         {declaring(float_node("s", "Slice", {"x", "begin", "sizes"}, ""), Shape{0})},
         "[ERROR] node 's' (Slice): its attribute _output_shapes gives output 0 the shape [0], where the graph makes it "
         "of rank 4 (TensorFlow's import refuses a graph whose _output_shapes disagrees with it)"},
        {"a slice of its input's rank", {declaring(float_node("s", "Slice", {"x", "begin", "sizes"}, ""), Shape{-1, 2, 2, 4})},
         nullptr},
        {"a tile of another rank", {declaring(float_node("t", "Tile", {"v", "multiples"}, ""), Shape{-1})},
         "node 't' (Tile): its attribute _output_shapes gives output 0 the shape [-1], where the graph makes it of rank 2"},
        {"a part of a split read through an Identity",
         {float_node("split", "Split", {"axis", "x"}, ""), declaring(float_node("y", "Identity", {"split:1"}, ""), Shape{0})},
         "node 'y' (Identity): its attribute _output_shapes gives output 0 the shape [0], where the graph makes it of rank 4"},
        {"a broadcast of ranks 2 and 3", {declaring(float_node("a", "AddV2", {"v", "w"}, ""), Shape{-1, 8})},
         "the shape [-1, 8], where the graph makes it of rank 3"},
        {"the rank an input's own _output_shapes gives",
         {declaring(float_node("i", "Identity", {"free"}, ""), Shape{2, 3}),
          declaring(float_node("r", "Relu", {"i"}, ""), Shape{5})},
         "node 'r' (Relu): its attribute _output_shapes gives output 0 the shape [5], where the graph makes it of rank 2"},
        {"a kind whose rank is not kept (masks may drop axes)",
         {declaring(float_node("ss", "StridedSlice", {"x", "begin", "sizes", "begin"}, ""), Shape{1, 2, 3})}, nullptr},
        {"an output past the first of a kind that keeps the first's rank alone",
         {float_node("bn", "FusedBatchNormV3", {"x", "c", "c", "c", "c"}, ""),
          declaring(float_node("mean", "Identity", {"bn:1"}, ""), Shape{-1})},
         nullptr},
        {"an input of unknown rank", {declaring(float_node("r", "Relu", {"free"}, ""), Shape{7})}, nullptr},
        {"a depthwise convolution of data of unknown rank (its output of rank 4 all the same)",
         {float_node("dw", "DepthwiseConv2dNative", {"free", "c"}, ""), declaring(float_node("r", "Relu", {"dw"}, ""), Shape{-1})},
         "node 'r' (Relu): its attribute _output_shapes gives output 0 the shape [-1], where the graph makes it of rank 4"},
        {"a pooling's own declared shape of another rank",
         {declaring(float_node("p", "MaxPool", {"free"}, ""), Shape{-1, 8})},
         "node 'p' (MaxPool): its attribute _output_shapes gives output 0 the shape [-1, 8], where the graph makes it of "
         "rank 4"},
        {"a convolution of rank 4", {declaring(float_node("cv", "Conv2D", {"free", "c"}, ""), Shape{-1, -1, -1, 3})}, nullptr},
        {"a product of matrices, whatever it reads",
         {float_node("mm", "MatMul", {"free", "free"}, ""), declaring(float_node("s", "Selu", {"mm"}, ""), Shape{9})},
         "node 's' (Selu): its attribute _output_shapes gives output 0 the shape [9], where the graph makes it of rank 2"},
        {"a value passed through a frame and a branch",
         {float_node("next", "NextIteration", {"v"}, ""), float_node("pred", "Placeholder", {}, ""),
          float_node("branch", "Switch", {"next", "pred"}, ""),
          declaring(float_node("taken", "Identity", {"branch:1"}, ""), Shape{4})},
         "node 'taken' (Identity): its attribute _output_shapes gives output 0 the shape [4], where the graph makes it "
         "of rank 2"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Graph g = inputs;
        g.insert(g.end(), c.nodes.begin(), c.nodes.end());
        if (!c.line) CHECK_NOTHROW(check_declared_output_shapes(g));
        else CHECK_THROWS_WITH(check_declared_output_shapes(g), doctest::Contains(c.line));
    }
}

// The check is told the outputs and judges the nodes they do not reach. The graph's output "out"
// reads x alone, so the nodes each case adds are unread until the last check of the loop names
// them.
TEST_CASE("a node no output reads is refused by the shapes TensorFlow's import refuses; what the outputs read is not judged here") {
    const Graph inputs{shaped_placeholder("x", {1, 4}), shaped_placeholder("xs", {3, 1, 4}),
                       shaped_placeholder("free", {-1, 4}), placeholder("handle"), host_int_const("shape", {3, 1, 4}),
                       host_int_const("zero", {0}), host_int_const("one", {1}), float_node("out", "Relu", {"x"}, "")};
    auto scalar = [](const std::string& name, int64_t v) {
        Node n = host_int_const(name, {v});
        n.value->shape = {};
        return n;
    };
    // Picks one entry of the constant [3, 1, 4]. Since the axis is shrunk, begin alone chooses the
    // entry: 0 gives 3, -1 gives the last entry, 4, and 8 lies outside the three entries.
    auto slice = [](const std::string& begin) {
        Node n = float_node("count", "StridedSlice", {"shape", begin, "one_v", "one_v"}, "");
        n.attrs["shrink_axis_mask"] = Attr::integer(1);
        return n;
    };
    // These constants feed the Range and the slices. With start 0 and delta 1 the Range yields as
    // many indices as the count says, so the count picked by slice() decides how many indices the
    // scatter gets.
    const std::vector<Node> bounds{scalar("start", 0), scalar("delta", 1), host_int_const("one_v", {1}),
                                   host_int_const("last", {-1}), host_int_const("past", {8})};
    struct Case {
        const char* what;
        std::vector<Node> nodes;
        const char* line;  // nullptr: taken
    };
    // "xs" has 3 values along its first axis. Taking entry 0 of its shape gives a count of 3 and
    // the scatter matches, while taking the last entry gives 4 indices for 3 values. The message
    // can state these numbers only if the check computes the constant chain of slice and Range,
    // and not just the ranks.
    const Case cases[] = {
        {"a Switch on a predicate of rank 2",
         {float_node("less", "Less", {"x", "xs"}, ""), float_node("sw", "Switch", {"x", "less"}, "")},
         "[ERROR] node 'sw' (Switch): input 1 'less' is of rank 3 (shape [3, 1, 4]), where Switch takes rank 0 (no output "
         "reads the node, but TensorFlow's import refuses a graph that holds it)"},
        {"a Switch on a predicate of a rank its kind keeps",
         {float_node("less", "Less", {"free", "free"}, ""), float_node("sw", "Switch", {"x", "less"}, "")},
         "input 1 'less' is of rank 2, where Switch takes rank 0"},
        {"a scalar predicate", {float_node("sw", "Switch", {"x", "start"}, "")}, nullptr},
        {"a slice of a shape outside it", {slice("past")},
         "[ERROR] node 'count' (StridedSlice): its index 8 on axis 0 (a shrunk entry) lies outside that axis, of size 3 "
         "in its input of shape [3]"},
        {"a scatter of as many indices as values",
         {slice("zero"), float_node("range", "Range", {"start", "count", "delta"}, ""),
          float_node("scatter", "TensorArrayScatterV3", {"handle", "range", "xs", "start"}, "")},
         nullptr},
        {"a scatter of 4 indices and 3 values",
         {slice("last"), float_node("range", "Range", {"start", "count", "delta"}, ""),
          float_node("scatter", "TensorArrayScatterV3", {"handle", "range", "xs", "start"}, "")},
         "[ERROR] node 'scatter' (TensorArrayScatterV3): input 1 'range' of shape [4] gives 4 indices and input 2 'xs' of "
         "shape [3, 1, 4] 3 values along its first axis"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Graph g = inputs;
        g.insert(g.end(), bounds.begin(), bounds.end());
        g.insert(g.end(), c.nodes.begin(), c.nodes.end());
        if (!c.line) CHECK_NOTHROW(check_unread_node_shapes(g, {"out"}));
        else CHECK_THROWS_WITH(check_unread_node_shapes(g, {"out"}), doctest::Contains(c.line));
        // read by an output, the node is left to the steps that compile it
        const std::string last = c.nodes.back().name;
        // The same graph passes once the refused node is named as an output, so the outcome
        // depends on whether the node is read and not on its shapes alone.
        if (c.line) CHECK_NOTHROW(check_unread_node_shapes(g, {"out", last}));
    }
}

namespace {

Node node_of(const std::string& name, const std::string& op, std::vector<std::string> inputs, int64_t source) {
    Node n = float_node(name, op, std::move(inputs), "");
    n.source = source;
    return n;
}

std::vector<std::string> names_of(const Graph& g) {
    std::vector<std::string> out;
    for (const Node& n : g) out.push_back(n.name);
    return out;
}

}  // namespace

TEST_CASE("a cycle is refused naming its nodes; stripping keeps what the outputs read and the inputs") {
    Graph g{placeholder("x"), node_of("a", "Relu", {"b"}, 1), node_of("b", "Relu", {"a:0"}, 2),
            node_of("out", "Relu", {"x"}, 3), placeholder("spare"), node_of("unused", "Relu", {"^x"}, 5)};
    // The ordering covers the whole graph: the loop between "a" and "b" is refused although "out"
    // does not read it. The message starts with the step name passed by the caller. The "a:0"
    // input is reported under the plain node name.
    CHECK_THROWS_WITH(ordered_nodes(g, "constant folding"),
                      "[ERROR] constant folding: the graph has a cycle: 'a' reads 'b', 'b' reads 'a'");
    // Stripping gets past the same loop, since it keeps only what is reached. "spare" is read by
    // nothing but stays because it is named as an input, and "unused" goes even though it waits on
    // x. The nodes that stay keep their order.
    CHECK(names_of(strip_unused_nodes(g, {"x", "spare"}, {"out"})) == std::vector<std::string>{"x", "out", "spare"});
}

TEST_CASE("the nodes roots reach follow data and control inputs of any port; unknown names reach nothing") {
    Graph g{placeholder("x"), node_of("a", "Relu", {"x:1"}, 1), node_of("b", "Relu", {"^a"}, 2),
            node_of("c", "Relu", {"a"}, 3), node_of("d", "Relu", {"missing"}, 4)};
    // The result has one flag per node, in graph order. From "b" the search goes through the
    // control input to "a" and on through port 1 to x, and "c" is not marked because it reads "a"
    // and is not read.
    CHECK(reached_nodes(g, {"b"}) == std::vector<char>{1, 1, 1, 0, 0});
    CHECK(reached_nodes(g, {"d", "missing"}) == std::vector<char>{0, 0, 0, 0, 1});
    CHECK(reached_nodes(g, {}) == std::vector<char>(5, 0));
}

TEST_CASE("under the while-loop rule a cycle through a NextIteration stands; any other is refused") {
    Graph g{placeholder("x"), node_of("m", "Merge", {"x", "n"}, 1), node_of("body", "Relu", {"m"}, 2),
            node_of("n", "NextIteration", {"body"}, 3)};
    // Without the while-loop rule, the edge from the NextIteration back to the Merge counts like
    // another input, so a loop body is refused as a cycle.
    CHECK_THROWS_WITH(ordered_nodes(g, "constant folding"),
                      "[ERROR] constant folding: the graph has a cycle: 'm' reads 'n', 'n' reads 'body', 'body' reads 'm'");
    std::vector<std::string> order;
    for (const Node* n : ordered_nodes(g, "constant folding", Cycles::WhileLoops)) order.push_back(n->name);
    // "m" comes before "n" although it reads it. The edge from the NextIteration is the one left
    // out of the ordering, and the rest of the body follows its inputs as usual.
    CHECK(order == std::vector<std::string>{"x", "m", "body", "n"});
    g.push_back(node_of("a", "Relu", {"b"}, 4));
    g.push_back(node_of("b", "Relu", {"a"}, 5));
    CHECK_THROWS_WITH(ordered_nodes(g, "remove_training_nodes", Cycles::WhileLoops),
                      "[ERROR] remove_training_nodes: the graph has a cycle: 'a' reads 'b', 'b' reads 'a'");
}

// A spliced node hands its input on to its readers. That is possible only where the node is
// nothing but a name for its input: one with a control input, one waited on by a control input,
// one that others are placed with, or one named as an output has a role of its own.
TEST_CASE("training nodes: CheckNumerics go, plain Identity nodes are spliced, the others stay") {
    Node colocated = node_of("out", "Relu", {"kept_colocated"}, 7);
    colocated.colocated_with = {"kept_colocated"};
    Graph g{placeholder("x"),
            node_of("check", "CheckNumerics", {"x"}, 1),
            node_of("id1", "Identity", {"x:0", "^check"}, 2),       // its control input goes with the CheckNumerics
            node_of("id2", "StopGradient", {"id1:0"}, 3),
            node_of("kept_control", "Identity", {"id2", "^x"}, 4),  // given a control input
            node_of("kept_read", "Identity", {"kept_control"}, 5),  // read as a control input
            node_of("kept_colocated", "Identity", {"kept_read"}, 6),
            colocated,
            node_of("waits", "Relu", {"x", "^kept_read"}, 8),
            node_of("result", "Identity", {"out"}, 9)};
    const Graph out = remove_training_nodes(g, {"result"});
    CHECK(names_of(out) == std::vector<std::string>{"x", "kept_control", "kept_read", "kept_colocated", "out",
                                                    "waits", "result"});
    // "kept_control" read "id2", which read "id1", which read "x:0". Both are spliced, so it now
    // reads x directly, and its own control input is untouched.
    CHECK(named(out, "kept_control").inputs == std::vector<std::string>{"x", "^x"});
    Graph inputless{placeholder("x"), node_of("id", "Identity", {}, 1)};
    // An Identity without inputs has nothing to hand to its readers, so the step stops with a
    // message and does not leave them without an input.
    CHECK_THROWS_WITH(remove_training_nodes(inputless, {}),
                      "[ERROR] the graph: remove_training_nodes cannot be done: list index out of range");
}

TEST_CASE("constant folding: every known node is computed here, Exp too; Identity chains take the Const") {
    Node read = node_of("read", "Identity", {"w"}, 2);
    Node read2 = node_of("read2", "Identity", {"read"}, 3);
    Node w = original(float_const("w", {2}, std::vector<float>{1, 4}, ""), 1);
    Graph g{placeholder("x"), w, read, read2,
            node_of("root", "Exp", {"read2"}, 4),
            node_of("scaled", "Mul", {"root", "w"}, 5),
            node_of("sum", "Add", {"w", "read2"}, 6),
            node_of("out", "Mul", {"x", "scaled"}, 7),
            node_of("out2", "Mul", {"x", "sum"}, 8),
            node_of("out3", "Mul", {"x", "read2"}, 9)};
    // The second argument names the inputs fed at run time. Whatever depends on x is unknown, and
    // the rest of the graph is computed from its constants.
    ConstantFolding folding(g, {"x"});
    REQUIRE(folding.any());
    folding.check_aliases();
    CHECK(folding.evaluate_here().empty());  // nothing is left for a host
    const Graph out = folding.result({"out", "out2", "out3"});
    // Constants that nothing in the result reads are gone: "w", "read" and "root" were only steps
    // on the way. "read2" stays as a Const because "out3" still reads it by name.
    CHECK(names_of(out) == std::vector<std::string>{"x", "read2", "scaled", "sum", "out", "out2", "out3"});
    // The expected values are rounded to float first and multiplied afterwards, the order in which
    // the two nodes "root" and "scaled" compute. Multiplying in double and rounding at the end
    // could differ in the last bit.
    const float e1 = static_cast<float>(std::exp(1.0)), e4 = static_cast<float>(std::exp(4.0));
    CHECK(named(out, "scaled").value->floats == std::vector<float>{e1 * 1.0f, e4 * 4.0f});
    CHECK(named(out, "sum").value->floats == std::vector<float>{2.0f, 8.0f});
    // value_source is 1, the source of "w", although "read2" itself has source 3. The Const keeps
    // a record of the node its values came from.
    CHECK((named(out, "read2").op == "Const" && named(out, "read2").value_source == 1));
}

TEST_CASE("constant folding: a known node the evaluator refuses is refused in one line naming it") {
    Graph g{placeholder("x"), original(float_const("w", {2}, std::vector<float>{1, 4}, ""), 1),
            original(float_const("v", {3}, std::vector<float>{1, 2, 3}, ""), 2),
            node_of("bad", "Mul", {"w", "v"}, 3), node_of("out", "Mul", {"x", "bad"}, 4)};
    CHECK_THROWS_WITH(fold_all_constants(g, {"x"}, {"out"}),
                      "[ERROR] node 'bad' (Mul) is a constant (every input known while compiling), and it cannot be "
                      "computed: its operands of shapes [2] and [3] do not broadcast");
}

TEST_CASE("constant folding: the result taken over moves the graph's nodes and equals the result copied") {
    // "read" passes on "w", which the result keeps (out2 reads it): "read" stays a view of
    // it, so that both readers read one Const. "late" reads only a placeholder: nothing of
    // the second graph folds.
    Node w = original(float_const("w", {2}, std::vector<float>{1, 4}, ""), 1);
    const std::vector<std::pair<Graph, std::vector<std::string>>> cases = {
        {{placeholder("x"), w, node_of("read", "Identity", {"w"}, 2), node_of("out", "Mul", {"x", "read"}, 3),
          node_of("out2", "Mul", {"x", "w"}, 4), node_of("unread", "Relu", {"x"}, 5)},
         {"out", "out2"}},
        {{placeholder("x"), node_of("late", "Relu", {"x"}, 1), node_of("out", "Relu", {"late"}, 2)}, {"out"}},
    };
    for (const auto& [source, outputs] : cases) {
        // Works on a copy, because take_result empties the graph it is given and the table is
        // const.
        Graph g = source;
        ConstantFolding folding(g, {"x"});
        while (!folding.evaluate_here().empty()) folding.end_round({});
        // The copied result has to be made first. take_result moves the nodes out of g, which the
        // check below finds empty.
        const Graph copied = folding.result(outputs);
        const Graph taken = folding.take_result(g, outputs);
        CHECK(g.empty());
        REQUIRE(names_of(taken) == names_of(copied));
        for (size_t i = 0; i < taken.size(); ++i) {
            CAPTURE(taken[i].name);
            CHECK(taken[i].op == copied[i].op);
            CHECK(taken[i].inputs == copied[i].inputs);
            CHECK(taken[i].value_source == copied[i].value_source);
            REQUIRE(taken[i].value.has_value() == copied[i].value.has_value());
            if (taken[i].value) {
                CHECK(taken[i].value->shape == copied[i].value->shape);
                CHECK(taken[i].value->floats == copied[i].value->floats.vector());
            }
        }
    }
    // The graph and the folding are local to the lambda, and the result is returned by value, so
    // the checks below show that it stands on its own once both are gone.
    const Graph folded = [&] {
        Graph g = cases[0].first;
        ConstantFolding folding(g, {"x"});
        return folding.take_result(g, cases[0].second);
    }();
    CHECK(names_of(folded) == std::vector<std::string>{"x", "w", "read", "out", "out2"});
    CHECK(named(folded, "read").op == "Identity");
    CHECK(named(folded, "read").inputs == std::vector<std::string>{"w"});
    // The view is an Identity of "w", so it needs the element type of its values, here float.
    CHECK(named(folded, "read").type_attr("T") == DT_FLOAT);
    Graph other = cases[1].first;
    ConstantFolding folding(cases[1].first, {"x"});
    // "other" has equal contents, but the folding was made for a different graph object. Identity
    // counts here and not equality, since the folding would otherwise move nodes out of a graph it
    // did not examine.
    CHECK_THROWS_WITH(folding.take_result(other, {"out"}), "[BUG] a constant folding's result taken from another graph");
}

TEST_CASE("constant folding: readers of one Const's values read one Const") {
    // Two reads of "w" (a layer applied twice), each its own Identity, with a Reshape chain
    // of "b" under one shape twice and under another once, and a value computed alike from
    // the same weights in two branches; "c" holds the values of "w" but is a weight of its
    // own, and "d" is computed alike from it.
    Node w = original(float_const("w", {2}, std::vector<float>{1, 4}, ""), 1);
    Node b = original(float_const("b", {2}, std::vector<float>{3, 5}, ""), 2);
    Node c = original(float_const("c", {2}, std::vector<float>{1, 4}, ""), 3);
    auto shape_of = [](const std::string& name, std::vector<int64_t> dims, int64_t source) {
        Node n = int_const(name, std::move(dims), "");
        n.value->shape = {static_cast<int64_t>(n.value->ints.size())};
        return original(std::move(n), source);
    };
    // The first two reshapes use the same target constant and the third uses [2, 1]. All of them
    // hold the values of "b", so the test can tell sharing under one shape from sharing under
    // different shapes.
    Node reshape1 = node_of("b1", "Reshape", {"b", "s12"}, 10), reshape2 = node_of("b2", "Reshape", {"b", "s12"}, 11);
    Node reshape3 = node_of("b3", "Reshape", {"b", "s21"}, 12);
    for (Node* r : {&reshape1, &reshape2, &reshape3}) r->attrs["Tshape"] = Attr::type(DT_INT32);
    Graph g{placeholder("x"), w, b, c, shape_of("s12", {1, 2}, 4), shape_of("s21", {2, 1}, 5),
            node_of("r1", "Identity", {"w"}, 6), node_of("r2", "Identity", {"w"}, 7),
            reshape1, reshape2, reshape3,
            node_of("e1", "Exp", {"r1"}, 13), node_of("e2", "Exp", {"r2"}, 14), node_of("e3", "Exp", {"c"}, 15),
            node_of("o1", "Mul", {"x", "r1"}, 20), node_of("o2", "Mul", {"x", "r2"}, 21),
            node_of("o3", "Mul", {"x", "b1"}, 22), node_of("o4", "Mul", {"x", "b2"}, 23),
            node_of("o5", "Mul", {"x", "b3"}, 24), node_of("o6", "Mul", {"x", "e1"}, 25),
            node_of("o7", "Mul", {"x", "e2"}, 26), node_of("o8", "Mul", {"x", "e3"}, 27),
            node_of("o9", "Mul", {"x", "c"}, 28)};
    const std::vector<std::string> outputs{"o1", "o2", "o3", "o4", "o5", "o6", "o7", "o8", "o9"};
    const Graph out = fold_all_constants(g, {"x"}, outputs);
    // Gives the name of the node an Identity reads, or an empty string for another operation, so a
    // node that should be a view but is not fails the comparison.
    auto view_of = [&](const std::string& name) {
        const Node& n = named(out, name);
        return n.op == "Identity" ? std::string(input_node(n.inputs, 0)) : std::string();
    };
    // The first reader, "r1", becomes the Const and the second becomes a view of it, because
    // nothing in the result reads "w" itself. In the test before, "w" was still read, so there it
    // stayed and its reader became the view.
    CHECK(named(out, "r1").op == "Const");
    CHECK(view_of("r2") == "r1");
    CHECK(named(out, "b1").op == "Const");
    CHECK(view_of("b2") == "b1");
    // under another shape: a Reshape of the same Const, to a shape of its own
    const Node& b3 = named(out, "b3");
    REQUIRE(b3.op == "Reshape");
    REQUIRE(b3.inputs.size() == 2);
    CHECK(std::string(input_node(b3.inputs, 0)) == "b1");
    // The target shape is a constant whose name the folding chooses, so it is found through the
    // input of "b3" and not looked up by a fixed name.
    const Node& b3_shape = named(out, std::string(input_node(b3.inputs, 1)));
    CHECK(b3_shape.op == "Const");
    CHECK(b3_shape.value->ints == std::vector<int64_t>{2, 1});
    CHECK(named(out, "e1").op == "Const");
    CHECK(view_of("e2") == "e1");
    // equal values of other weights stay apart: a model without sharing keeps its constants
    CHECK(named(out, "c").op == "Const");
    CHECK(named(out, "e3").op == "Const");
    CHECK(named(out, "e3").value->floats == named(out, "e1").value->floats.vector());
    // folded again (the load's second round), the views stay views
    const Graph again = fold_all_constants(out, {"x"}, outputs);
    CHECK(names_of(again) == names_of(out));
    for (const Node& n : out) CHECK(named(again, n.name).op == n.op);
}

// Row 1 of the weight is {3, 4, 5} and row 0 is {0, 1, 2}. The bounds are separate constants with
// equal values, so the sharing has to compare the range that is read and not the names of the
// nodes that describe it.
TEST_CASE("constant folding: slices of one range of a weight, each with bounds of its own, read one Const") {
    // s1 and s2 slice the same row of "w", each by its own Consts of bounds; s3 another row;
    // r1 selects the row of s1 (a StridedSlice that drops the axis: the same bytes as [3]),
    // r0 the row of s3
    Node w = original(float_const("w", {2, 3}, std::vector<float>{0, 1, 2, 3, 4, 5}, ""), 1);
    auto bounds = [](const std::string& name, std::vector<int64_t> values, int64_t source) {
        Node n = int_const(name, std::move(values), "");
        n.value->shape = {static_cast<int64_t>(n.value->ints.size())};
        return original(std::move(n), source);
    };
    auto slice = [](const std::string& name, const std::string& begin, const std::string& size, int64_t source) {
        Node n = node_of(name, "Slice", {"w", begin, size}, source);
        n.attrs["Index"] = Attr::type(DT_INT32);
        return n;
    };
    // Returns four nodes, the three bounds and then the select itself, so that each select owns
    // its bounds. Dropping axis 0 turns the [1, 3] range into a result of shape [3].
    auto select = [&](const std::string& name, int64_t row, int64_t source) {
        const std::string at = name + "/";
        Node n = node_of(name, "StridedSlice", {"w", at + "begin", at + "end", at + "strides"}, source);
        n.attrs["Index"] = Attr::type(DT_INT32);
        n.attrs["shrink_axis_mask"] = Attr::integer(1);
        return std::vector<Node>{bounds(at + "begin", {row}, source + 1), bounds(at + "end", {row + 1}, source + 2),
                                 bounds(at + "strides", {1}, source + 3), n};
    };
    Graph g{placeholder("x"), w, bounds("b1", {1, 0}, 2), bounds("z1", {1, 3}, 3), bounds("b2", {1, 0}, 4),
            bounds("z2", {1, 3}, 5), bounds("b3", {0, 0}, 6), slice("s1", "b1", "z1", 7), slice("s2", "b2", "z2", 8),
            slice("s3", "b3", "z1", 9), node_of("o1", "Mul", {"x", "s1"}, 10), node_of("o2", "Mul", {"x", "s2"}, 11),
            node_of("o3", "Mul", {"x", "s3"}, 12), node_of("o4", "Mul", {"x", "r1"}, 13),
            node_of("o5", "Mul", {"x", "r0"}, 14)};
    // The selects are appended behind "o4" and "o5", which read them, so the folding cannot count
    // on a graph listed in reading order.
    for (const std::vector<Node>& nodes : {select("r1", 1, 20), select("r0", 0, 30)})
        g.insert(g.end(), nodes.begin(), nodes.end());
    const Graph out = fold_all_constants(g, {"x"}, {"o1", "o2", "o3", "o4", "o5"});
    REQUIRE(named(out, "s1").op == "Const");
    CHECK(named(out, "s1").value->floats == std::vector<float>{3, 4, 5});
    CHECK(named(out, "s2").op == "Identity");
    CHECK(named(out, "s2").inputs == std::vector<std::string>{"s1"});
    REQUIRE(named(out, "s3").op == "Const");
    CHECK(named(out, "s3").value->floats == std::vector<float>{0, 1, 2});
    // the select of s1's row reads s1's bytes under its own shape; that of s3's row, s3's
    for (const auto& [select_name, slice_name] : {std::pair{"r1", "s1"}, std::pair{"r0", "s3"}}) {
        const Node& r = named(out, select_name);
        // The same values under another shape cannot be an Identity, so the select becomes a
        // Reshape of the slice's Const with a target of [3].
        REQUIRE(r.op == "Reshape");
        CHECK(std::string(input_node(r.inputs, 0)) == slice_name);
        CHECK(named(out, std::string(input_node(r.inputs, 1))).value->ints == std::vector<int64_t>{3});
    }
}

// A SplitV has several outputs and a Const has one, so each part needs a node of its own and the
// readers of later outputs have to be pointed to it.
TEST_CASE("constant folding: the outputs of a SplitV of Consts become Consts; one of a placeholder stays") {
    auto ints_of = [](const std::string& name, std::vector<int64_t> values, std::vector<int64_t> shape, int64_t source) {
        Node n = int_const(name, std::move(values), "");
        n.value->shape = std::move(shape);
        return original(std::move(n), source);
    };
    Node k = original(float_const("k", {2, 3}, std::vector<float>{0, 1, 2, 3, 4, 5}, ""), 1);
    Node split = node_of("split", "SplitV", {"k", "sizes", "axis"}, 4);
    Node kept = node_of("kept", "SplitV", {"x", "sizes", "axis"}, 5);
    for (Node* n : {&split, &kept}) n->attrs["num_split"] = Attr::integer(2);
    // Sizes of 1 and -1 along axis 1 cut the three columns into one column and the remaining two.
    Graph g{placeholder("x"), k, ints_of("sizes", {1, -1}, {2}, 2), ints_of("axis", {1}, {}, 3), split, kept,
            node_of("o1", "Mul", {"x", "split:1"}, 6), node_of("o2", "Mul", {"x", "split"}, 7),
            node_of("o3", "Mul", {"kept:1", "kept"}, 8)};
    const Graph out = fold_constant_parts(g);
    CHECK(named(out, "split").op == "Const");
    CHECK(named(out, "split").value->shape == std::vector<int64_t>{2, 1});
    // The first column of the rows {0, 1, 2} and {3, 4, 5} is {0, 3}. The other part holds {1, 2,
    // 4, 5}, row by row.
    CHECK(named(out, "split").value->floats == std::vector<float>{0, 3});
    const std::string second(input_node(named(out, "o1").inputs, 1));
    // Output 0 keeps the name "split", so the reader of "split:1" must now name a different node.
    CHECK(second != "split");
    CHECK(named(out, second).op == "Const");
    CHECK(named(out, second).value->floats == std::vector<float>{1, 2, 4, 5});
    CHECK(named(out, "o2").inputs == std::vector<std::string>{"x", "split"});
    CHECK(named(out, "kept").op == "SplitV");
    CHECK(named(out, "o3").inputs == std::vector<std::string>{"kept:1", "kept"});
}

TEST_CASE("constant folding: reshapes of a weight take its value unread under the new shape") {
    // a deferred weight, as the host's large constants are: folding must not read it
    bool read = false;
    // The callback records that the values were asked for, so the flag tells whether folding
    // touched them. It refers to the local flag, which has to outlive the weight.
    Node w = original(float_const("w", {1, 1, 1, 6}, FloatValues::deferred(6, [&] {
                                      read = true;
                                      return iota(6);
                                  }), ""), 1);
    // The target [1, -1] gives the weight the shape [1, 6], and squeezing dimension 0 leaves [6],
    // the vector a BiasAdd reads.
    Node squeeze = node_of("bias", "Squeeze", {"flat"}, 4);
    squeeze.attrs["squeeze_dims"] = Attr::ints({0});
    Node expand = node_of("wide", "ExpandDims", {"small", "axis"}, 8);
    Graph g{placeholder("x"), w, original(int_const("target", {1, -1}, ""), 2),
            node_of("flat", "Reshape", {"w", "target"}, 3), squeeze,
            node_of("out", "BiasAdd", {"x", "bias"}, 5),
            original(float_const("small", {2}, std::vector<float>{1, 2}, ""), 6),
            original(int_const("axis", {-1}, ""), 7), expand,
            node_of("twice", "Mul", {"wide", "wide"}, 9), node_of("out2", "Mul", {"x", "twice"}, 10)};
    ConstantFolding folding(g, {"x"});
    std::vector<const Node*> asked = folding.evaluate_here();
    CHECK(asked.empty());  // nothing for the host: no session runs
    const Graph out = folding.result({"out", "out2"});
    // Asked before the checks below look at the constants, so that a read by the test itself
    // cannot set the flag.
    CHECK_FALSE(read);
    const Node& bias = named(out, "bias");
    // The Const records source 1, that of the weight, together with a mark that its shape is no
    // longer the one found there. Code that fetches the values later needs both, since the shape
    // at the source is still [1, 1, 1, 6].
    CHECK((bias.op == "Const" && bias.value_source == 1 && bias.reshaped));
    CHECK(bias.value->shape == std::vector<int64_t>{6});
    // ExpandDims at axis -1 turns [2] into [2, 1], and the product keeps that shape. Here the
    // values are needed and computed, in contrast to the weight that is only reshaped.
    CHECK(named(out, "twice").value->shape == std::vector<int64_t>{2, 1});
    CHECK(named(out, "twice").value->floats == std::vector<float>{1, 4});
    CHECK_FALSE(has(out, "flat"));
    CHECK_FALSE(has(out, "w"));
}

TEST_CASE("constant folding: a reshape or squeeze whose sizes do not agree is refused, naming it") {
    Node w = original(float_const("w", {2, 3}, iota(6), ""), 1);
    Node squeeze = node_of("sq", "Squeeze", {"w"}, 4);
    squeeze.attrs["squeeze_dims"] = Attr::ints({1});  // a dimension of 3
    // Six elements cannot fill rows of four, so no whole number stands for the -1 in [4, -1].
    const Graph reshaped{placeholder("x"), w, original(int_const("target", {4, -1}, ""), 2),
                         node_of("flat", "Reshape", {"w", "target"}, 3), node_of("out", "Mul", {"x", "flat"}, 5)};
    CHECK_THROWS_WITH(fold_all_constants(reshaped, {"x"}, {"out"}),
                      "[ERROR] node 'flat' (Reshape) is a constant (every input known while compiling), and it cannot "
                      "be computed: a tensor of 6 elements cannot be reshaped to [4, -1]");
    const Graph squeezed{placeholder("x"), w, squeeze, node_of("out2", "Mul", {"x", "sq"}, 6)};
    CHECK_THROWS_WITH(fold_all_constants(squeezed, {"x"}, {"out2"}),
                      "[ERROR] node 'sq' (Squeeze) is a constant (every input known while compiling), and it cannot "
                      "be computed: it squeezes dimension 1 of size 3");
}

TEST_CASE("copies of a graph share their weights; a rewrite's new values are its own") {
    Graph g{placeholder("x"), original(float_const("w", {1, 1, 4, 4}, iota(16), ""), 1),
            original(float_node("conv", "Conv2D", {"x", "w"}, ""), 2)};
    const Graph copy = g;
    // Equal data pointers show that copying a graph does not copy the weight values, so a copy
    // stays cheap however large the weights are.
    CHECK(named(copy, "w").value->floats.data() == named(g, "w").value->floats.data());
    const Graph split = split_weights(g, {"Conv2D"}, 2 * 8);  // two output channels a part
    // A rewrite has to write its values into a buffer of its own. Writing into the shared one
    // would change the weight in each copy of the graph, which the next check on g rules out.
    CHECK(named(split, "conv/filter_0").value->floats.data() != named(g, "w").value->floats.data());
    CHECK(named(g, "w").value->floats == iota(16));
}

// Ties two lists together: a kind added to the foldable types fails here until the evaluator can
// compute it. Otherwise a constant node of that kind would be chosen for folding and then have no
// way to be computed.
TEST_CASE("constant folding: every kind the folding takes as pure is one the compiler's own evaluator computes") {
    for (const std::string& op : foldable_types()) {
        CAPTURE(op);
        CHECK(npu::ir::constant_eval::computes(op));
    }
}

namespace {

// x -> Exp e -> Sum s (axis `axis`, keep_dims `keep`) and RealDiv d = e / s, the Sum reading
// `summed` (e, or another Exp of x).
Graph written_softmax(int64_t axis, bool keep, bool second_exp = false) {
    Node sum = node_of("s", "Sum", {second_exp ? "e2" : "e", "axis"}, 4);
    sum.attrs["keep_dims"] = Attr::flag(keep);
    sum.attrs["Tidx"] = Attr::type(DT_INT32);
    Node x = placeholder("x");
    // The shape gives x rank 2, which makes axis 1 the last one. Without it only -1 could be
    // recognised as the row axis.
    x.attrs["shape"] = Attr::ints({4, 8});
    Graph g{x, node_of("e", "Exp", {"x"}, 1), node_of("e2", "Exp", {"x"}, 2), host_int_const("axis", {axis}),
            sum, node_of("d", "RealDiv", {"e", "s"}, 5)};
    // "e2" is always put in at position 2 and taken out again when it is not wanted, so this index
    // has to follow the order of the list above.
    if (!second_exp) g.erase(g.begin() + 2);
    return g;
}

// The node chain from `name` back along first inputs to x, as operation types.
std::vector<std::string> chain_to_x(const Graph& g, std::string name) {
    std::vector<std::string> ops;
    // Each first input is looked up literally as a node name, so the walk works for inputs written
    // without a port or a "^" and ends only when it meets x.
    while (name != "x") {
        const Node& n = named(g, name);
        ops.push_back(n.op);
        name = n.inputs[0];
    }
    return ops;
}

}  // namespace

// Subtracting the row maximum m leaves the quotient as it was, since exp(-m) cancels above and
// below the division, but it keeps the exponentials at 1 or less. For a row of {100, 100},
// exp(100) overflows a 32-bit float and the division gives no number. Shifted, the row is {0, 0},
// its exponentials are 1 and 1, and each quotient is 0.5.
TEST_CASE("a softmax written without its row maximum takes the maximum out first, under the division's name") {
    // Covers the last axis written as -1 and as 1, and a sum over a second, identical exponential
    // of x.
    for (const auto& [axis, second_exp] : std::vector<std::pair<int64_t, bool>>{{-1, false}, {1, false}, {-1, true}}) {
        CAPTURE(axis);
        CAPTURE(second_exp);
        const Graph out = shift_written_softmax(written_softmax(axis, true, second_exp), {"d"});
        const Node& d = named(out, "d");
        CHECK(d.op == "RealDiv");
        REQUIRE(d.inputs.size() == 2);
        // e = exp(x - max(x)), divided by its own row sum
        CHECK(chain_to_x(out, d.inputs[0]) == std::vector<std::string>{"Exp", "Sub"});
        const Node& shifted = named(out, named(out, d.inputs[0]).inputs[0]);
        CHECK(shifted.inputs[0] == "x");
        const Node& max = named(out, shifted.inputs[1]);
        CHECK(max.op == "Max");
        // The maximum reads the same axis constant as the sum and keeps the reduced dimension, so
        // it lines up with x in the subtraction row by row.
        CHECK(max.inputs == std::vector<std::string>{"x", "axis"});
        CHECK(max.flag_attr("keep_dims"));
        const Node& sum = named(out, d.inputs[1]);
        CHECK(sum.op == "Sum");
        // The sum has to read the shifted exponential that is also being divided. Dividing by the
        // old sum would leave the factor exp(-m) in the result.
        CHECK(sum.inputs == std::vector<std::string>{d.inputs[0], "axis"});
        CHECK(sum.flag_attr("keep_dims"));
        CHECK(sum.type_attr("Tidx") == DT_INT32);
        // the exponential and the sum written first are read by nothing any more
        CHECK_FALSE(has(out, "e"));
        CHECK_FALSE(has(out, "e2"));
        CHECK_FALSE(has(out, "s"));
    }
    // an output that names the exponential or the sum keeps it (and what it reads)
    const Graph kept = shift_written_softmax(written_softmax(-1, true), {"d", "s:0"});
    CHECK(has(kept, "s"));
    CHECK(has(kept, "e"));
    CHECK(chain_to_x(kept, named(kept, "d").inputs[0]) == std::vector<std::string>{"Exp", "Sub"});
}

TEST_CASE("a division that is no softmax written out stays as it stands") {
    // another axis, a sum that drops its axis, an Exp of another input, a control input
    Graph other_axis = written_softmax(0, true);
    Graph dropped = written_softmax(-1, false);
    Graph other_exp = written_softmax(-1, true, true);
    // The second exponential now reads the axis constant and not x, so the sum is no longer that
    // of the divided values.
    for (Node& n : other_exp)
        if (n.name == "e2") n.inputs = {"axis"};
    Graph control = written_softmax(-1, true);
    // The division is the last node written_softmax adds, so back() is "d".
    control.back().inputs = {"e", "s", "^x"};
    for (Graph* g : {&other_axis, &dropped, &other_exp, &control}) {
        const Node* nodes = g->data();
        const size_t count = g->size();
        *g = shift_written_softmax(std::move(*g), {"d"});
        // An unchanged buffer shows that the graph was passed through and not rebuilt. "d" must
        // also still read the first exponential by its old name.
        CHECK(g->data() == nodes);
        CHECK(g->size() == count);
        CHECK(named(*g, "d").inputs[0] == "e");
    }
}

TEST_CASE("asked to, a Softmax is written with its row maximum taken out, unless a Log reads it") {
    const Graph g{placeholder("x"), node_of("sm", "Softmax", {"x"}, 1), node_of("out", "Identity", {"sm"}, 2)};
    CHECK(shift_written_softmax(g, {"out"}).size() == g.size());  // not asked
    // The last argument asks for Softmax nodes to be written out as well. It is off by default, as
    // the line above shows.
    const Graph out = shift_written_softmax(g, {"out"}, {}, true);
    const Node& sm = named(out, "sm");
    // The division takes the name of the Softmax, so "out" goes on reading "sm" without an edit.
    CHECK(sm.op == "RealDiv");
    CHECK(chain_to_x(out, sm.inputs[0]) == std::vector<std::string>{"Exp", "Sub"});
    const Node& max = named(out, named(out, named(out, sm.inputs[0]).inputs[0]).inputs[1]);
    CHECK(max.op == "Max");
    REQUIRE(max.inputs.size() == 2);
    CHECK(max.inputs[0] == "x");
    // A Softmax node has no axis input, so the rewrite adds a constant of its own. It holds -1,
    // which means the last axis at whatever rank, and x has no shape here.
    CHECK(named(out, max.inputs[1]).value->ints == std::vector<int64_t>{-1});
    CHECK(named(out, sm.inputs[1]).op == "Sum");
    CHECK(named(out, "out").inputs == std::vector<std::string>{"sm"});
    const Graph logged{placeholder("x"), node_of("sm", "Softmax", {"x"}, 1), node_of("l", "Log", {"sm"}, 2)};
    // With a Log reading it, the Softmax stays whole even when the rewrite is asked for.
    CHECK(named(shift_written_softmax(logged, {"l"}, {}, true), "sm").op == "Softmax");
}
