#include "value_release.hpp"

#include <algorithm>
#include <string>

#include "common/errors.hpp"
#include "common/pointer_map.hpp"
#include "ir/value_releases.hpp"

namespace npu::d100 {

std::vector<std::vector<size_t>> value_release_points(const std::vector<ir::Operator*>& order) {
    PointerMap<const ir::Operator, size_t> position;
    for (size_t i = 0; i < order.size(); ++i) position.insert(order[i], i);
    // own[i]: the last position of the operator itself and of those it links its output to
    std::vector<size_t> own(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        own[i] = i;
        for (const ir::OpRef& reader : order[i]->output_links()) {
            if (const size_t* at = position.find(reader.get())) own[i] = std::max(own[i], *at);
        }
    }
    // an aliasing operator reads its targets' values: its last reader is theirs too
    std::vector<size_t> last = own;
    for (size_t i = 0; i < order.size(); ++i) {
        PointerSet<const ir::Operator> seen{order[i]};
        for (const ir::Operator* target = order[i]->alias_target(); target; target = target->alias_target()) {
            if (!seen.insert(target))
                fail("[BUG] the aliases of " + order[i]->name_ + " form a cycle through " + target->name_);
            if (const size_t* at = position.find(target)) last[*at] = std::max(last[*at], own[i]);
        }
    }
    std::vector<std::vector<size_t>> points(order.size());
    for (size_t i = 0; i < order.size(); ++i) points[last[i]].push_back(i);
    return points;
}

void let_value_go(ir::Operator& op) {
    op.value_state.release_value(ir::ValueReleaseKey{});
    op.value_state.hard.reset();
}

}  // namespace npu::d100
