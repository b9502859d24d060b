#include "load_rewrites.hpp"

#include <algorithm>

#include "window_rewrites.hpp"

namespace npu::graphdef_rewrite {

Graph load_transforms(Graph graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                      Cycles cycles, LoadHost& host) {
    for (int round = 0; round < 2; ++round) {
        graph = strip_unused_nodes(std::move(graph), inputs, outputs);
        host.fold_constants(graph, inputs, outputs);
        if (round == 0) graph = remove_training_nodes(std::move(graph), {outputs.begin(), outputs.end()}, cycles);
    }
    return graph;
}

Graph explicit_depthwise_padding(Graph graph, LoadHost& host) {
    const std::vector<std::string> needed = depthwise_extents_needed(graph);
    const StaticShapes shapes =
        needed.empty() ? StaticShapes{}
                       : host.static_shapes(graph, needed, "shape inference for the SAME depthwise padding", true);
    return explicit_depthwise_padding(std::move(graph), shapes);
}

namespace {

// The inputs of the MatMuls matmul_to_conv2d may rewrite whose input or output shape the
// typed graph does not give (an output it does not give with a known input is one
// TensorFlow refuses, and words the refusal of), each once.
std::vector<std::string> unsized_matmul_inputs(const Graph& graph, const StaticShapes& known) {
    std::vector<std::string> out;
    for (const WeightUse& use : matmul_to_conv2d_uses(graph)) {
        const std::string& input = use.node->inputs[0];
        if ((!known.count(input) || !known.count(use.node->name)) && std::find(out.begin(), out.end(), input) == out.end())
            out.push_back(input);
    }
    return out;
}

std::vector<std::string> unsized_matmul_inputs(const Graph& graph) {
    std::vector<std::string> asked;
    for (const WeightUse& use : matmul_to_conv2d_uses(graph)) {
        asked.push_back(use.node->name);
        asked.push_back(use.node->inputs[0]);
    }
    return unsized_matmul_inputs(graph, known_static_shapes(graph, asked));
}

StaticShapes matmul_input_shapes(const Graph& graph, const StaticShapes& asked) {
    std::vector<std::string> inputs;
    for (const WeightUse& use : matmul_to_conv2d_uses(graph)) inputs.push_back(use.node->inputs[0]);
    StaticShapes known = known_static_shapes(graph, inputs);
    StaticShapes given = asked;
    known.merge(given);
    return known;
}

}  // namespace

Graph matmul_to_conv2d(Graph graph, LoadHost& host) {
    const std::vector<std::string> unsized = unsized_matmul_inputs(graph);
    const StaticShapes asked = unsized.empty() ? StaticShapes{} : host.static_shapes(graph, unsized, "shape inference", false);
    const StaticShapes shapes = matmul_input_shapes(graph, asked);
    return matmul_to_conv2d(std::move(graph), shapes);
}

WeightSurvey load_rewrites(Graph& graph, const LoadRewriteSettings& s, LoadHost& host) {
    const Cycles cycles = s.first_generation ? Cycles::WhileLoops : Cycles::Refused;
    graph = load_transforms(std::move(graph), s.inputs, s.outputs, cycles, host);
    // The first generation's operators take MatMul, dilated and padded depthwise
    // convolutions, Selu and large weights as they stand; FusedBatchNorm has no operator
    // of its own there, so it folds only when asked. Its depthwise convolutions compile
    // channels first only and the folds take channels last only, so a Mul, which the
    // convolution it folds into would be renamed for, folds into none: the depthwise
    // convolution keeps its name, and its refusal names it, not its batch norm.
    if (s.first_generation) {
        if (s.fuse_bn) graph = fold_batch_norms(std::move(graph), s.exclude_fuse_bn, /*mul_into_depthwise=*/false);
        return {};
    }
    // Dilated convolutions written with space-to-batch become one dilated convolution,
    // before the depthwise padding sees them; filters are constants by now.
    // These targets compute no dilated depthwise convolution: one written so is refused by
    // its own name, which the rewrite would hand to the chain's BatchToSpaceND.
    refuse_dilated_depthwise(graph);
    graph = dilate_space_to_batch(std::move(graph));
    // The depthwise operators run unpadded windows only.
    graph = explicit_depthwise_padding(std::move(graph), host);
    // A one-row MatMul becomes a 1x1 convolution before the weights are surveyed.
    if (!s.compress) graph = matmul_to_conv2d(std::move(graph), host);
    WeightSurvey survey;
    std::tie(survey.min_bytes, survey.max_bytes) = weight_min_max_bytes(graph);
    survey.use_cache = use_weight_cache(survey.min_bytes, survey.max_bytes, s.max_cache_size);
    if (s.fuse_bn) graph = fold_batch_norms(std::move(graph), s.exclude_fuse_bn);
    // Convolution + bias-add (+ ReLU) groups split at their convolution, then MatMuls.
    graph = split_weights(std::move(graph), {"Conv2D", "DepthwiseConv2dNative"}, s.max_cache_size);
    graph = split_weights(std::move(graph), {"MatMul"}, s.max_cache_size);
    graph = split_selu(std::move(graph));
    return survey;
}

}  // namespace npu::graphdef_rewrite
