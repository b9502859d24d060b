/*
 * Tallies a compile's operators by type and sums their FLOPs and weight counts, each in one pass
 * over the list.
 */
#include "model_counts.hpp"

#include <algorithm>
#include <utility>

#include "common/shape_math.hpp"

namespace npu::driver {

std::vector<std::string> statistics_lines(const std::vector<ir::Operator*>& ops) {
    std::vector<std::pair<std::string, int64_t>> counts;
    for (const ir::Operator* o : ops) {
        // A linear search over a vector keeps first-appearance order, which a map would lose:
        // types A, B, A give "A = 2", "B = 1".
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& k) { return k.first == o->type_; });
        if (it == counts.end()) counts.emplace_back(o->type_, 1);
        else ++it->second;
    }
    std::vector<std::string> lines;
    for (const auto& [t, n] : counts) lines.push_back(t + " = " + std::to_string(n));
    return lines;
}

int64_t flops_total(const std::vector<ir::Operator*>& ops) {
    int64_t total = 0;
    // A plain + would be undefined behaviour on signed overflow.
    for (ir::Operator* o : ops) total = checked_add(total, o->get_flops());
    return total;
}

int64_t weights_total(const std::vector<ir::Operator*>& ops) {
    int64_t total = 0;
    for (ir::Operator* o : ops) total = checked_add(total, o->get_weights_num());
    return total;
}

}  // namespace npu::driver
