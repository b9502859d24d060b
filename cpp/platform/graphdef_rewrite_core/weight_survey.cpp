// The weight-size survey and the weight-cache decision.
#include "rewrite_graph.hpp"

#include <algorithm>

#include "common/shape_math.hpp"

namespace npu::graphdef_rewrite {

std::pair<int64_t, int64_t> weight_min_max_bytes(const Graph& graph) {
    std::vector<int64_t> sizes;
    for (const WeightUse& use : weight_uses(graph))
        sizes.push_back(checked_mul(use.weight->value->count(), WEIGHT_ELEMENT_BYTES));
    if (sizes.empty()) return {0, 0};
    return {*std::min_element(sizes.begin(), sizes.end()), *std::max_element(sizes.begin(), sizes.end())};
}

// The graph has weights, a cache is configured, and the smallest weight fits it (larger
// ones are split to fit).
bool use_weight_cache(int64_t weight_min_size, int64_t weight_max_size, int64_t max_cache_size) {
    return max_cache_size != 0 && weight_max_size > 0 && weight_min_size <= max_cache_size;
}

}  // namespace npu::graphdef_rewrite
