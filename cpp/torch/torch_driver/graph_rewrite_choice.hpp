// Which of the graph optimiser's passes a PyTorch compile runs, and what it reports of the
// model's traffic through them. A pass runs where the settings ask for it and the graph has
// a node it rewrites; one that finds none leaves the model as it was loaded. Plain C++.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>

namespace npu::torch_driver {

class RewriteChoice {
public:
    // The settings DECOMPOSE_GRU, FUSE_BN and COMPRESS; `unbuilt`: the node kinds whose
    // family is not built yet (a rewrite into one waits for it).
    RewriteChoice(bool decompose_gru, bool fuse_bn, bool compress, std::set<std::string> unbuilt);
    // The node kinds of the graph as it stands (after the passes that ran so far).
    void see(std::set<std::string> kinds) { kinds_ = std::move(kinds); }

    bool decompose_gru() const;  // a GRU decomposed into its products
    bool fuse_bn() const;        // batch norms folded into their convolutions
    // Linears as products, and products as convolutions: the linear rewrites take every
    // product, the ones a decomposed GRU computes too.
    bool linear() const;
    // The weight cache's splits of convolutions and products, when the survey chose the cache.
    bool splits(bool use_weight_cache) const;

private:
    bool has(std::initializer_list<const char*> wanted) const;
    bool built(std::initializer_list<const char*> kinds) const;
    bool decompose_gru_, fuse_bn_, compress_;
    std::set<std::string> unbuilt_, kinds_;
};

// The TorchScript files the optimiser saved and loaded.
struct ModelTraffic {
    int64_t saves = 0, loads = 0;
    ModelTraffic operator-(const ModelTraffic& o) const { return {saves - o.saves, loads - o.loads}; }
};

// How often the compile loaded and saved the model: the model file (`file_loads`), and the
// optimiser's saves and loads of its copies.
std::string traffic_line(int64_t file_loads, const ModelTraffic& optimiser);

}  // namespace npu::torch_driver
