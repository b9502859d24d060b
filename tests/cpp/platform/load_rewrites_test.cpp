// The load's rewrites in their order over a typed graph, the host's steps recorded: what
// runs for the first generation and for the other targets, by the settings.
#include <set>
#include <string>
#include <vector>

#include "platform/graphdef_rewrite_core/load_rewrites.hpp"
#include "test_support.hpp"

using namespace npu::graphdef_rewrite;

namespace {

// A host that records what it is asked: each folding with the nodes it sees.
// inference with its tensors; it answers the shapes it is given.
struct RecordingHost : LoadHost {
    std::vector<std::string> asked;
    StaticShapes answers;

    void fold_constants(Graph& graph, const std::vector<std::string>&, const std::vector<std::string>&) override {
        asked.push_back("fold " + std::to_string(graph.size()));
    }
};

Node from_host(Node n, int64_t source) {
    n.source = source;
    return n;
}

// x -> Conv2D by the constant w [1, 1, 1, 2] -> FusedBatchNormV3 bn -> Relu out, beside a
// node nothing reads and an Identity in the way (a training node).
Graph conv_bn_graph() {
    Node x;
    x.name = "x";
    x.op = "Placeholder";
    x.source = 0;
    Node bn = float_node("bn", "FusedBatchNormV3", {"check", "scale", "offset", "mean", "variance"}, "");
    bn.attrs["epsilon"] = Attr{'f', 0, 1.0, {}, {}};
    return {x,
            from_host(float_const("w", {1, 1, 1, 2}, {1.0f, 2.0f}, ""), 1),
            from_host(float_node("conv", "Conv2D", {"x", "w"}, ""), 2),
            from_host(float_node("check", "Identity", {"conv"}, ""), 3),
            from_host(float_const("scale", {2}, {2.0f, 2.0f}, ""), 4),
            from_host(float_const("offset", {2}, {1.0f, 1.0f}, ""), 5),
            from_host(float_const("mean", {2}, {3.0f, 3.0f}, ""), 6),
            from_host(float_const("variance", {2}, {3.0f, 3.0f}, ""), 7),
            from_host(bn, 8),
            from_host(float_node("out", "Relu", {"bn"}, ""), 9),
            from_host(float_node("dead", "Relu", {"x"}, ""), 10)};
}

// The items one line, so that a failed check shows them.
std::string line(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string ops_of(const Graph& g) {
    std::vector<std::string> out;
    for (const Node& n : g) out.push_back(n.op);
    return line(out);
}

}  // namespace

TEST_CASE("the load's rewrites by the settings: the first generation folds batch norms only when asked") {
    const std::vector<std::string> folded{"Placeholder", "Const", "Const", "Conv2D", "BiasAdd", "Relu"};
    const std::vector<std::string> kept{"Placeholder", "Const", "Conv2D", "Const", "Const",
                                        "Const",       "Const", "FusedBatchNormV3", "Relu"};
    struct Case {
        bool first_generation, fuse_bn;
        std::set<std::string> exclude;
        int64_t max_cache_size;
        std::vector<std::string> ops;
        WeightSurvey survey;
    } cases[] = {
        {true, true, {}, 4096, folded, {}},
        {true, false, {}, 4096, kept, {}},
        {true, true, {"bn"}, 4096, kept, {}},
        // the weights surveyed before the fold: the 2-element filter, 4 bytes of fp16
        {false, true, {}, 4096, folded, {4, 4, true}},
        {false, true, {}, 0, folded, {4, 4, false}},
        {false, false, {}, 4096, kept, {4, 4, true}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.first_generation);
        CAPTURE(c.fuse_bn);
        CAPTURE(c.max_cache_size);
        LoadRewriteSettings s;
        s.inputs = {"x"};
        s.outputs = {"out"};
        s.first_generation = c.first_generation;
        s.fuse_bn = c.fuse_bn;
        s.exclude_fuse_bn = c.exclude;
        s.max_cache_size = c.max_cache_size;
        Graph g = conv_bn_graph();
        RecordingHost host;
        const WeightSurvey survey = load_rewrites(g, s, host);
        CHECK(ops_of(g) == line(c.ops));
        // folded after the strip (the dead node gone), and again after the Identity went
        CHECK(line(host.asked) == "fold 10, fold 9");
        CHECK(survey.min_bytes == c.survey.min_bytes);
        CHECK(survey.max_bytes == c.survey.max_bytes);
        CHECK(survey.use_cache == c.survey.use_cache);
    }
}

TEST_CASE("the load's rewrites: a one-row MatMul's input shape is the compiler's own, no host asked") {
    // (declared shape, the configured input's shape, whether the MatMul becomes a convolution)
    struct Case {
        std::vector<int64_t> declared;
        InputShapes given;
        bool rewritten;
    };
    const Case cases[] = {{{1, 4}, {}, true}, {{-1, 4}, {}, false}, {{-1, 4}, {{"x", {1, 4}}}, true}};
    for (const Case& c : cases) {
        Node x;
        x.name = "x";
        x.op = "Placeholder";
        x.source = 0;
        x.attrs["shape"] = Attr::ints(c.declared);
        const Graph g{x, from_host(float_const("w", {4, 3}, std::vector<float>(12, 1.0f), ""), 1),
                      from_host(float_node("mm", "MatMul", {"x", "w"}, ""), 2)};
        LoadRewriteSettings s;
        s.inputs = {"x"};
        s.outputs = {"mm"};
        s.input_shapes = c.given;
        for (bool compress : {false, true}) {
            CAPTURE(compress);
            s.compress = compress;
            Graph rewritten = g;
            RecordingHost host;
            load_rewrites(rewritten, s, host);
            CHECK(line(host.asked) == "fold 3, fold 3");
            CHECK(rewritten.back().op == (compress || !c.rewritten ? "MatMul" : "Reshape"));
        }
    }
}
