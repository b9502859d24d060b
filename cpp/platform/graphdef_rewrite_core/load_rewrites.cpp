#include "load_rewrites.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "window_rewrites.hpp"

namespace npu::graphdef_rewrite {

Graph load_transforms(Graph graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                      Cycles cycles, LoadHost& host) {
    for (int round = 0; round < 2; ++round) {
        graph = strip_unused_nodes(std::move(graph), inputs, outputs);
        graph = fold_constant_parts(std::move(graph));
        host.fold_constants(graph, inputs, outputs);
        if (round == 0) graph = remove_training_nodes(std::move(graph), {outputs.begin(), outputs.end()}, cycles);
    }
    return graph;
}

Graph load_depthwise_padding(Graph graph, const InputShapes& given) {
    const std::vector<std::string> needed = depthwise_extents_needed(graph);
    const StaticShapes shapes = needed.empty() ? StaticShapes{} : known_static_shapes(graph, needed, given);
    return explicit_depthwise_padding(std::move(graph), shapes);
}

namespace {

// A MatMul whose input and weight shapes are known and do not multiply is refused, as
// TensorFlow's shape function refuses it: its input's columns against the weight's rows.
void refuse_unmultiplied(const Graph& graph, const StaticShapes& known) {
    for (const WeightUse& use : matmul_to_conv2d_uses(graph)) {
        auto in = known.find(use.node->inputs[0]);
        if (in == known.end() || !in->second || in->second->size() != 2 || !use.weight->value) continue;
        const std::vector<int64_t>& weight = use.weight->value->shape;
        const bool ta = use.node->flag_attr("transpose_a"), tb = use.node->flag_attr("transpose_b");
        if (weight.size() != 2) continue;
        const int64_t columns = (*in->second)[ta ? 0 : 1], rows = weight[tb ? 1 : 0];
        if (columns == rows) continue;
        fail("[ERROR] node '" + use.node->name + "' (MatMul): its input '" + use.node->inputs[0] + "' of shape " +
             list_text(*in->second) + " and its weight '" + use.weight->name + "' of shape " + list_text(weight) +
             " do not multiply: " + std::to_string(columns) + " columns against " + std::to_string(rows) + " rows");
    }
}

// The shapes of the MatMuls' inputs by the compiler's own rules; a MatMul whose input and
// weight shapes are known and do not multiply is refused.
StaticShapes matmul_input_shapes(const Graph& graph, const InputShapes& given) {
    std::vector<std::string> asked;
    for (const WeightUse& use : matmul_to_conv2d_uses(graph)) {
        asked.push_back(use.node->name);
        asked.push_back(use.node->inputs[0]);
    }
    const StaticShapes known = known_static_shapes(graph, asked, given);
    refuse_unmultiplied(graph, known);
    return known;
}

}  // namespace

Graph load_matmul_to_conv2d(Graph graph, const InputShapes& given, const ConvCommandBounds& bounds,
                            const std::vector<std::string>& outputs) {
    const StaticShapes shapes = matmul_input_shapes(graph, given);
    return matmul_to_conv2d(std::move(graph), shapes, bounds, outputs);
}

WeightSurvey load_rewrites(Graph& graph, const LoadRewriteSettings& s, LoadHost& host) {
    const Cycles cycles = s.first_generation ? Cycles::WhileLoops : Cycles::Refused;
    // the graph as given, before any rewrite: TensorFlow's import judges every node of it
    check_declared_output_shapes(graph);
    check_unread_node_shapes(graph, s.outputs);
    graph = load_transforms(std::move(graph), s.inputs, s.outputs, cycles, host);
    // The first generation's operators take MatMul, dilated and padded depthwise
    // convolutions, Selu and large weights as they stand; FusedBatchNorm has no operator
    // of its own there, so it folds only when asked. Its depthwise convolutions compile
    // channels first only and the folds take channels last only, so a Mul, which the
    // convolution it folds into would be renamed for, folds into none: the depthwise
    // convolution keeps its name, and its refusal names it, not its batch norm.
    if (s.first_generation) {
        // A softmax written out without its row maximum gives 0 / 0 in fp16 for logits below
        // -17.3 (e^x underflows): the maximum is taken out first, as the Softmax takes it.
        // Under MPW on the NPU a Softmax is written so too.
        graph = shift_written_softmax(std::move(graph), s.outputs, s.input_shapes, s.mpw_npu_softmax);
        if (s.fuse_bn) graph = fold_batch_norms(std::move(graph), s.exclude_fuse_bn, /*mul_into_depthwise=*/false, s.outputs);
        return {};
    }
    // Dilated convolutions written with space-to-batch become one dilated convolution,
    // before the depthwise padding sees them; filters are constants by now.
    // These targets compute no dilated depthwise convolution: one written so is refused by
    // its own name, which the rewrite would hand to the chain's BatchToSpaceND.
    refuse_dilated_depthwise(graph);
    graph = dilate_space_to_batch(std::move(graph));
    // The depthwise operators run unpadded windows only.
    graph = load_depthwise_padding(std::move(graph), s.input_shapes);
    // A one-row MatMul becomes a 1x1 convolution before the weights are surveyed.
    if (!s.compress) graph = load_matmul_to_conv2d(std::move(graph), s.input_shapes,
                                                   {s.largest_weight_rows, s.largest_weight_cols, s.max_cache_size},
                                                   s.outputs);
    WeightSurvey survey;
    std::tie(survey.min_bytes, survey.max_bytes) = weight_min_max_bytes(graph);
    survey.use_cache = use_weight_cache(survey.min_bytes, survey.max_bytes, s.max_cache_size);
    if (s.fuse_bn) graph = fold_batch_norms(std::move(graph), s.exclude_fuse_bn, true, s.outputs);
    // Convolution + bias-add (+ ReLU) groups split at their convolution, then MatMuls.
    graph = split_weights(std::move(graph), {"Conv2D", "DepthwiseConv2dNative"}, s.max_cache_size, s.outputs);
    graph = split_weights(std::move(graph), {"MatMul"}, s.max_cache_size, s.outputs);
    graph = split_selu(std::move(graph));
    return survey;
}

}  // namespace npu::graphdef_rewrite
