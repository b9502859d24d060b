/*
 * Decides from plain device names and NPU offsets which groups an operator may join and which ones
 * survive simplification, leaving the list edits to the caller.
 */
#include "planner_rules.hpp"

#include <string_view>

namespace npu::firstgen {

bool continues_group(bool extended, const std::string& group_device, const std::string& op_device) {
    using namespace std::string_view_literals;
    return extended && (group_device == "ignore"sv || group_device == op_device);
}

std::vector<size_t> groups_to_drop(const std::vector<GroupFacts>& groups) {
    std::vector<size_t> dropped;
    // Offsets 0, 0, 8, 0 on real devices drop only position 1: the last 0 follows a kept 8. An
    // "ignore" group is dropped without changing `kept_offs`.
    int64_t kept_offs = -1;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].device == "ignore" || groups[i].npu_offs == kept_offs) {
            dropped.push_back(i);
            continue;
        }
        kept_offs = groups[i].npu_offs;
    }
    return dropped;
}

std::vector<size_t> groups_to_keep(const std::vector<GroupFacts>& groups) {
    const std::vector<size_t> dropped = groups_to_drop(groups);
    std::vector<size_t> kept;
    // One cursor is enough because `dropped` is in ascending order.
    size_t next = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (next < dropped.size() && dropped[next] == i) ++next;
        else kept.push_back(i);
    }
    return kept;
}

}  // namespace npu::firstgen
