// The graph builder's working order, from a frozen graph's links and loop frames whatever
// the order of its node list. Plain C++.
#pragma once

#include <cstddef>
#include <vector>

#include "loop_frames.hpp"

namespace npu::firstgen {

// The order in which the graph builder takes `nodes` (indices), from the graph's links and
// frames whatever the order of `nodes`: every node after what it reads (a NextIteration's
// link into its Merge is the loop's way back, no order), and each region one block where
// its first member stands: a loop frame its Enters (those its Merges read), its Merges, its
// body with the regions nested in it, its NextIterations in the order of the Merges they go
// back to, its Exits; a conditional its Switches, then each branch (cond_branches.hpp), the
// regions nested in a branch inside it. A loop nested in another (its parent: the innermost
// frame one of its Enters reads from) stands as one block in its parent's body. The graph's
// order decides only between items neither of which reads the other; a graph laid out so
// already (control flow as tf.compat.v1 writes it) keeps its order.
std::vector<size_t> loop_order(const std::vector<FlowNode>& nodes);

// The order that lays every region of `nodes` out as one block (the loop frames and the
// conditionals, as above), whatever the order of `nodes` and whether or not it lays them
// out already: the builder's order for a graph whose conditionals, placed in the file's
// order, would not run their branches as placed (branch_runs.hpp).
std::vector<size_t> region_order(const std::vector<FlowNode>& nodes);

}  // namespace npu::firstgen
