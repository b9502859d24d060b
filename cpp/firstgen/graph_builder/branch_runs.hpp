// Whether a placed operator list runs its conditionals' branches as placed. The execution
// sequence goes on from each operator to the first later one that does not lie in the other
// branch of a conditional the operator lies in, and a Switch decided at run time goes on at
// the port it takes, passing over whatever stands between the two. Plain C++.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "firstgen/ops/operator.hpp"

namespace npu::firstgen {

// Whether, whatever the branches taken, every operator of a list of `types` (op types, in
// running order: each after what it reads, a loop's way back aside) whose operators read
// `inputs` (positions in the list, data inputs first, then control ones) runs when, and only
// when, its branches are taken. An operator lies in the branches cond_branches.hpp finds
// (through the conditionals and loops nested in them); a port no operator reads lies in the
// branch its sibling port does not, and a Switch that only one branch's ports leave from
// lies in that branch. So:
// - each operator goes on to one that runs whenever it runs: the first later operator that
//   lies in no other branch of its own conditionals lies in no branch it does not lie in
//   itself (an operator of no branch, a constant too, standing in front of a branch's
//   operators, would run that branch whichever was taken);
// - between a Switch where branches part and each port it reads on, only operators that do
//   not run with that port stand: its other ports, the ports nobody reads, and operators of
//   a branch the port's own excludes.
bool branches_run_as_placed(const std::vector<std::string>& types, const std::vector<std::vector<size_t>>& inputs);

// The same over the builder's placed operators: their types and their links within the list.
bool branches_run_as_placed(const std::vector<Operator*>& placed);

}  // namespace npu::firstgen
