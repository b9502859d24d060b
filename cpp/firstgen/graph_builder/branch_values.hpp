// The values a conditional's branches compute, where they are read: a branch runs only when
// it is taken, so its values exist only behind the conditional's Merges. Plain C++.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "loop_frames.hpp"

namespace npu::firstgen {

// Refuses, in one "[ERROR] " line naming the node and the conditional (by the Merge that
// joins it), a model output (a node name of `outputs`) computed in a branch of a
// conditional, and a node that reads a value of a branch from outside that branch other
// than through the conditional's Merges: where the other branch is taken, no command writes
// that value; and a node that reads values of both branches of one conditional (it never
// runs). `order` is an order in which every node follows what it reads (the loops' ways
// back aside), as cond_branches.hpp takes it.
void check_branch_values(const std::vector<FlowNode>& nodes, const std::vector<size_t>& order,
                         const std::vector<std::string>& outputs);

}  // namespace npu::firstgen
