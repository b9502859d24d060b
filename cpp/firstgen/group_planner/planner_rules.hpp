// The device-following planner's rules. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu::firstgen {

// An operator of `op_device` continues an input's group when that group still takes
// operators and has no device yet ("ignore") or the operator's own.
bool continues_group(bool extended, const std::string& group_device, const std::string& op_device);

struct GroupFacts {
    std::string device;
    int64_t npu_offs;
};

// The positions of the groups `simplify_groups` drops, in list order: those that never took
// a device, and each whose NPU offset repeats that of the group kept just before it (-1
// before the first kept one).
std::vector<size_t> groups_to_drop(const std::vector<GroupFacts>& groups);

// The positions of the groups `simplify_groups` keeps, in list order (all the others).
std::vector<size_t> groups_to_keep(const std::vector<GroupFacts>& groups);

}  // namespace npu::firstgen
