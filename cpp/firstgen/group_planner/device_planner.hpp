// The device-following planner over the typed operators, as plain C++: the groups of a
// first-generation operator list in running order, each operator taking the number of the
// group it joined (`group_id`), then the groups `simplify_groups` drops taken out. The d100
// driver plans its running order with it; the host's `GroupPlannerByDev` runs the same
// assignment (`GroupPlan`) over the host's `Group` objects.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "firstgen/group/group_numbers.hpp"
#include "firstgen/group/group_rules.hpp"
#include "group_plan.hpp"
#include "ir/operator.hpp"

namespace npu::firstgen {

// One group of the planner: its number, its admission state (group_rules.hpp), its
// operators in the order they joined, its NPU offset slot.
struct PlannedGroup {
    int64_t index = 0;
    GroupState state;
    std::deque<ir::Operator*> ops;  // a merge puts the smaller groups' operators before or after
    int64_t npu_offs = 0;
};

class DevicePlanner {
public:
    // Groups take their numbers from `numbers`, the process's numbering.
    explicit DevicePlanner(GroupNumbers& numbers) : numbers_(numbers) {}

    // Puts each operator of `ops`, in order, into a group (every input operator assigned
    // before it, here or by an earlier call), and writes its group number.
    void assign_ops_to_group(const std::vector<ir::Operator*>& ops);
    // Drops the groups that never took a device and each whose NPU offset repeats that of
    // the group kept before it.
    void simplify_groups();
    // The groups in list order.
    const std::vector<PlannedGroup*>& groups() const { return groups_; }

private:
    // GroupPlan's view of these groups.
    struct Host {
        using Group = PlannedGroup*;
        using Op = ir::Operator*;
        DevicePlanner& planner;
        int64_t number(Group g) const { return g->index; }
        size_t size(Group g) const { return g->ops.size(); }
        bool ends_with(Group g, Op op) const { return !g->ops.empty() && g->ops.back() == op; }
        bool continues(Group g, Op op) const;
        template <class F>
        void members(Group g, F f) const {
            for (Op op : g->ops) f(op);
        }
        Group make_group() { return planner.make_group(); }
        Group join(const std::vector<Group>& groups, size_t larger);
        void add(Group g, Op op);
        std::vector<Op> inputs(Op op) const { return op->input_operators(); }
        bool joins_loop(Op op) const { return op->type_ == "Merge"; }
        int64_t carried_number(Op op) const { return op->group_id_; }
        void set_number(Op op, int64_t number) const { op->group_id_ = number; }
    };

    PlannedGroup* make_group();

    GroupNumbers& numbers_;
    std::deque<PlannedGroup> made_;  // every group made, in place for the planner's life
    std::vector<PlannedGroup*> groups_;
};

}  // namespace npu::firstgen
