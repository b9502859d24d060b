/*
 * Groups constants by the parameter they read and maps each repeat to the first kept constant
 * holding the same tensor.
 */
#include "parameter_constants.hpp"

#include <algorithm>
#include <map>

namespace npu::torch_driver {

std::unordered_map<std::string, std::string> merged_constants(const std::vector<ConstantRead>& constants,
                                                              const std::function<bool(size_t, size_t)>& same) {
    std::map<std::string, std::vector<size_t>> kept_of;  // by parameter: the constants kept
    std::unordered_map<std::string, std::string> merged;
    for (size_t i = 0; i < constants.size(); ++i) {
        const ConstantRead& c = constants[i];
        if (!c.parameter || c.returned) continue;
        std::vector<size_t>& kept = kept_of[*c.parameter];
        // Only kept constants are compared, so no chain arises: of three equal ones, the second
        // and third both map to the first.
        auto it = std::find_if(kept.begin(), kept.end(), [&](size_t k) { return same(k, i); });
        if (it == kept.end()) kept.push_back(i);
        else merged.emplace(c.name, constants[*it].name);
    }
    return merged;
}

}  // namespace npu::torch_driver
