// The rewrites a frozen graph takes when the TensorFlow driver loads it, in their order, on
// one typed graph: the graph-transform tool's strip and constant folding with TensorFlow's
// training-node removal between two rounds of them; for the first generation a softmax
// written out without its row maximum written with it, and a batch-norm fold when asked; for the other targets the space-to-batch dilation, the depthwise SAME
// padding, the one-row MatMul as a convolution, the weight survey, the folds and the splits.
// The constant folding is asked of the host that owns the typed graph (LoadHost); every
// value and shape is the compiler's own. Plain C++.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "load_transforms.hpp"
#include "rewrite_graph.hpp"

namespace npu::graphdef_rewrite {

// What the load is told: the model's inputs and outputs and the settings that choose the
// rewrites.
struct LoadRewriteSettings {
    std::vector<std::string> inputs, outputs;
    bool first_generation = false;  // while loops stand; the first generation's rewrites alone
    // The first generation's MPW library computing activations on the NPU: a Softmax is
    // written out with its row maximum taken out first (shift_written_softmax).
    bool mpw_npu_softmax = false;
    bool fuse_bn = false;
    bool compress = false;  // a one-row MatMul stays a MatMul
    std::set<std::string> exclude_fuse_bn;
    // The configured inputs' full shapes: the static shapes take a Placeholder's free
    // dimensions (a model frozen with a batch of None) from them, so no TensorFlow is asked.
    InputShapes input_shapes;
    int64_t max_cache_size = 0;  // 0: no weight cache
    // The most inputs per output one convolution command reads (0: not checked): a one-row
    // MatMul of more is refused by its own name before it becomes a convolution.
    int64_t largest_weight_rows = 0;
    // The most outputs one convolution command gives (0: not checked), likewise.
    int64_t largest_weight_cols = 0;
};

// The steps of a load its host gives (the typed graph's owner).
class LoadHost {
public:
    virtual ~LoadHost() = default;
    // The graph-transform tool's constant folding of `graph`, by the compiler's own evaluator.
    virtual void fold_constants(Graph& graph, const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs) = 0;
};

// The weight survey of a load: the smallest and the largest weight in fp16 bytes (before
// the folds and splits) and whether the weights go through the weight cache.
struct WeightSurvey {
    int64_t min_bytes = 0, max_bytes = 0;
    bool use_cache = false;
};

// Strip, fold, training-node removal, strip and fold again.
Graph load_transforms(Graph graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                      Cycles cycles, LoadHost& host);

// Each "SAME" depthwise convolution padded explicitly where the compiler's own shapes give
// the inputs whose zeros depend on them (the configured inputs' shapes `given`).
Graph load_depthwise_padding(Graph graph, const InputShapes& given);

// Each one-row MatMul by constant weights as a 1x1 convolution where the compiler's own
// shapes give its input's; a MatMul whose operands do not multiply is refused.
Graph load_matmul_to_conv2d(Graph graph, const InputShapes& given, const ConvCommandBounds& bounds = {},
                            const std::vector<std::string>& outputs = {});

// Every load-time rewrite of `graph` in order; the weight survey of a target other than the
// first generation (none for it).
WeightSurvey load_rewrites(Graph& graph, const LoadRewriteSettings& settings, LoadHost& host);

}  // namespace npu::graphdef_rewrite
