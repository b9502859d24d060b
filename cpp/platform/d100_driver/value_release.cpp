#include "value_release.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"

namespace npu::d100 {

std::vector<std::vector<size_t>> value_release_points(const std::vector<ir::Operator*>& order) {
    std::unordered_map<const ir::Operator*, size_t> position;
    for (size_t i = 0; i < order.size(); ++i) position.emplace(order[i], i);
    // own[i]: the last position of the operator itself and of those it links its output to
    std::vector<size_t> own(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        own[i] = i;
        for (const ir::OpRef& reader : order[i]->output_links()) {
            auto at = position.find(reader.get());
            if (at != position.end()) own[i] = std::max(own[i], at->second);
        }
    }
    // an aliasing operator reads its targets' values: its last reader is theirs too
    std::vector<size_t> last = own;
    for (size_t i = 0; i < order.size(); ++i) {
        std::unordered_set<const ir::Operator*> seen{order[i]};
        for (const ir::Operator* target = order[i]->alias_target(); target; target = target->alias_target()) {
            if (!seen.insert(target).second)
                fail("[BUG] the aliases of " + order[i]->name_ + " form a cycle through " + target->name_);
            auto at = position.find(target);
            if (at != position.end()) last[at->second] = std::max(last[at->second], own[i]);
        }
    }
    std::vector<std::vector<size_t>> points(order.size());
    for (size_t i = 0; i < order.size(); ++i) points[last[i]].push_back(i);
    return points;
}

void let_value_go(ir::Operator& op) {
    op.value_state.value.reset();
    op.value_state.hard.reset();
}

}  // namespace npu::d100
