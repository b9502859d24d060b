/*
 * Gives the device planner the operators in order.
 */
#include <utility>

#include "back_end.hpp"

namespace npu::d100 {

void plan_groups(CompileRecord& r, firstgen::DevicePlanner& planner) {
    // Taking the sequence empties it, so another call falls back to the running order.
    std::vector<firstgen::Operator*> order = std::exchange(r.sequenced, {});
    if (order.empty()) order = in_running_order(r.graph);
    planner.assign_ops_to_group(std::vector<ir::Operator*>(order.begin(), order.end()));
    planner.simplify_groups();
}

}  // namespace npu::d100
