/*
 * Answers which optimiser passes run by combining the settings, the unbuilt kinds and the node
 * kinds last handed to `see`. Nothing is cached: each answer looks at the current kind set, so
 * `see` must be called again once a pass has changed the graph. Before the first `see` the set is
 * empty and every pass is declined.
 */
#include "graph_rewrite_choice.hpp"

#include <utility>

#include "kind_check.hpp"

namespace npu::torch_driver {

RewriteChoice::RewriteChoice(bool decompose_gru, bool fuse_bn, bool compress, std::set<std::string> unbuilt)
    : decompose_gru_(decompose_gru), fuse_bn_(fuse_bn), compress_(compress), unbuilt_(std::move(unbuilt)) {}

bool RewriteChoice::has(std::initializer_list<const char*> wanted) const {
    for (const char* k : wanted)
        if (kinds_.count(k)) return true;
    return false;
}

bool RewriteChoice::built(std::initializer_list<const char*> kinds) const { return all_built(unbuilt_, kinds); }

bool RewriteChoice::decompose_gru() const { return decompose_gru_ && has({"aten::gru"}); }

bool RewriteChoice::fuse_bn() const { return fuse_bn_ && has({"aten::batch_norm"}); }

// `aten::matmul` is both a kind to rewrite and a kind rewritten into, so a graph holding only
// products still gets false while `aten::matmul` itself is unbuilt.
bool RewriteChoice::linear() const {
    return !compress_ && built({"aten::transpose", "aten::matmul", "aten::add", "aten::reshape", "aten::_convolution"}) &&
           has({"aten::linear", "aten::matmul"});
}

bool RewriteChoice::splits(bool use_weight_cache) const {
    return use_weight_cache && has({"aten::_convolution", "aten::matmul", "aten::linear"}) &&
           built({"aten::cat", "aten::relu", "aten::matmul"});
}

namespace {

std::string times(int64_t n) { return n == 1 ? "once" : n == 2 ? "twice" : std::to_string(n) + " times"; }

}  // namespace

// With one file load and an optimiser at 2 loads and 2 saves, the line says loaded 3 times and
// saved twice.
std::string traffic_line(int64_t file_loads, const ModelTraffic& optimiser) {
    return "[INFO] the model was loaded " + times(file_loads + optimiser.loads) + " and saved " +
           times(optimiser.saves) + ": the model file " + times(file_loads) + ", the graph optimiser's copies " +
           std::to_string(optimiser.loads) + " loads and " + std::to_string(optimiser.saves) + " saves";
}

}  // namespace npu::torch_driver
