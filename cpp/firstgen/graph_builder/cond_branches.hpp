// The branches of a frozen graph's conditionals, read from its links: each conditional
// (the Merges that join values of the Switches where their branches part) and, for each of
// its two branches, every node that runs only when that branch is taken, through the
// conditionals and loops nested in it. Plain C++.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace npu::firstgen {

struct CondBranches {
    struct Cond {
        std::vector<size_t> merges;    // its Merges, in the order walked
        std::vector<size_t> switches;  // the Switches where its branches part
        std::vector<size_t> branch[2]; // the nodes of each branch (input 0, input 1 of its Merges)
    };
    std::vector<Cond> conds;
};

// The conditionals of a graph of `types` (node op types) whose nodes read `data` (their
// data inputs by index) and `inputs` (data and control inputs). `loop_merge` marks the
// loops' Merges (no conditional's), and `order` is an order in which every node follows
// what it reads (the loops' ways back aside), so that a conditional nested in a branch is
// walked before the branch's own. The upward walk from a Merge's data input follows data
// and control inputs (a branch's constants hang on the Identity of a Switch's port by a
// control input alone, so that Identity and its Switch belong to the conditional) and stops
// at the Switches where its branches part: any Switch but a loop's (on a LoopCond) and
// those where the branches of a Merge it has passed part. A node both branches of one
// conditional read is in neither: it runs before the conditional.
CondBranches cond_branches(const std::vector<std::string>& types, const std::vector<std::vector<size_t>>& data,
                           const std::vector<std::vector<size_t>>& inputs, const std::vector<bool>& loop_merge,
                           const std::vector<size_t>& order);

}  // namespace npu::firstgen
