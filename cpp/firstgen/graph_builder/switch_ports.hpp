// Whether a placed operator list enters its conditionals' branches where it should. A
// Switch decided at run time goes on at the port it takes, and from there each operator
// runs the next that does not lie in the other branch: whatever stands between the Switch
// and that port is passed over. Plain C++.
#pragma once

#include <vector>

#include "firstgen/ops/operator.hpp"

namespace npu::firstgen {

// Whether every Switch where a conditional's branches part leads, through each of its
// ports, on to what runs on that port's side: between the Switch and the port stand only
// its other ports and operators of the other branch. A port no operator reads goes with
// the branch its sibling's does not. `placed` is in running order (each operator after
// what it reads, a loop's way back aside); data inputs come before control ones.
bool switch_ports_lead_on(const std::vector<Operator*>& placed);

}  // namespace npu::firstgen
