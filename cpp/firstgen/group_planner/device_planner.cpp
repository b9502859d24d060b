#include "device_planner.hpp"

#include "planner_rules.hpp"

namespace npu::firstgen {

bool DevicePlanner::Host::continues(Group g, Op op) const {
    return continues_group(g->state.extended, g->state.device, op->device_);
}

// The new group takes the larger group's operators over (that group is left without any)
// and the others' go before or after them, in the groups' order.
PlannedGroup* DevicePlanner::Host::join(const std::vector<Group>& groups, size_t larger) {
    PlannedGroup* merged = planner.make_group();
    merged->state.device = groups[0]->state.device;
    merged->ops = std::move(groups[larger]->ops);
    groups[larger]->ops.clear();
    for (size_t k = larger; k-- > 0;) merged->ops.prepend(groups[k]->ops);
    for (size_t k = larger + 1; k < groups.size(); ++k) merged->ops.append(groups[k]->ops);
    return merged;
}

void DevicePlanner::Host::add(Group g, Op op) {
    admit_operator(g->state, op->device_, op->output_links().size());
    g->ops.push_back(op);
}

PlannedGroup* DevicePlanner::make_group() {
    PlannedGroup& made = made_.emplace_back();
    made.index = numbers_.next();
    return &made;
}

void DevicePlanner::assign_ops_to_group(const std::vector<ir::Operator*>& ops) {
    Host host{*this};
    GroupPlan<Host> plan(host);
    for (PlannedGroup* g : groups_) plan.open(g);
    // the open groups and the operators' numbers are written back also when an operator fails
    auto write_back = [&] {
        plan.write_numbers();
        groups_.clear();
        plan.for_each_open([&](PlannedGroup* g) { groups_.push_back(g); });
    };
    try {
        for (ir::Operator* op : ops) plan.assign(op);
    } catch (...) {
        write_back();
        throw;
    }
    write_back();
}

void DevicePlanner::simplify_groups() {
    std::vector<GroupFacts> facts;
    facts.reserve(groups_.size());
    for (const PlannedGroup* g : groups_) facts.push_back({g->state.device, g->npu_offs});
    std::vector<PlannedGroup*> kept;
    for (size_t i : groups_to_keep(facts)) kept.push_back(groups_[i]);
    groups_ = std::move(kept);
}

}  // namespace npu::firstgen
