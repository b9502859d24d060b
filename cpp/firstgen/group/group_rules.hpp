// The rules by which a group of first-generation operators takes an operator: a group
// closes behind an operator that feeds more than one operator, operators of device "skip"
// or "ignore" never decide its device, the first other operator fixes it ("cpu_npu" counts
// as "npu"), and every later one must match it exactly. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace npu::firstgen {

struct GroupState {
    bool extended = true;
    std::string device = "ignore";
};

// Admits an operator of `device` with `consumers` readers into `group`: closes the group
// and fixes its device as the rules say, or fails with the "[BUG] " check the operator did
// not pass (the group may already be closed then, as the closing comes first).
void admit_operator(GroupState& group, const std::string& device, size_t consumers);

// The text form's heading: "Group index: I, extended: E, device: D\nFLOAT16: F\n".
std::string group_heading(int64_t index, const GroupState& group, bool float16);

}  // namespace npu::firstgen
