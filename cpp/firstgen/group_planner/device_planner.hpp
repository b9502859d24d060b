// The device-following planner over the typed operators, as plain C++: the groups of a
// first-generation operator list in running order, each operator taking the number of the
// group it joined (`group_id`), then the groups `simplify_groups` drops taken out. The d100
// driver plans its running order with it; the host's `GroupPlannerByDev` runs the same
// assignment (`GroupPlan`) over the host's `Group` objects.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "firstgen/group/group_numbers.hpp"
#include "firstgen/group/group_rules.hpp"
#include "group_plan.hpp"
#include "ir/operator.hpp"

namespace npu::firstgen {

// A group's operators in order, growing at both ends: a merge puts the smaller groups'
// operators before or after the larger group's, which stay where they are. Two vectors
// (the front ones reversed), so a group of one operator, which most groups are, holds one
// small block rather than a deque's chunk.
class GroupMembers {
public:
    size_t size() const { return front_.size() + back_.size(); }
    bool empty() const { return front_.empty() && back_.empty(); }
    ir::Operator* last() const { return back_.empty() ? front_.front() : back_.back(); }
    void push_back(ir::Operator* op) { back_.push_back(op); }
    // `ops`, in order, before the first member.
    void prepend(const GroupMembers& ops) {
        ops.for_each_reversed([this](ir::Operator* op) { front_.push_back(op); });
    }
    void append(const GroupMembers& ops) {
        ops.for_each([this](ir::Operator* op) { back_.push_back(op); });
    }
    void clear() {
        front_ = {};
        back_ = {};
    }
    template <class F>
    void for_each(F f) const {
        for (auto it = front_.rbegin(); it != front_.rend(); ++it) f(*it);
        for (ir::Operator* op : back_) f(op);
    }
    template <class F>
    void for_each_reversed(F f) const {
        for (auto it = back_.rbegin(); it != back_.rend(); ++it) f(*it);
        for (ir::Operator* op : front_) f(op);
    }
    std::vector<ir::Operator*> in_order() const {
        std::vector<ir::Operator*> out;
        out.reserve(size());
        for_each([&out](ir::Operator* op) { out.push_back(op); });
        return out;
    }

private:
    std::vector<ir::Operator*> front_;  // the members before the first pushed back, last first
    std::vector<ir::Operator*> back_;
};

// One group of the planner: its number, its admission state (group_rules.hpp), its
// operators in the order they joined, its NPU offset slot.
struct PlannedGroup {
    int64_t index = 0;
    GroupState state;
    GroupMembers ops;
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
        bool ends_with(Group g, Op op) const { return !g->ops.empty() && g->ops.last() == op; }
        bool continues(Group g, Op op) const;
        template <class F>
        void members(Group g, F f) const {
            g->ops.for_each(f);
        }
        Group make_group() { return planner.make_group(); }
        Group join(const std::vector<Group>& groups, size_t larger);
        void add(Group g, Op op);
        template <class F>
        void for_each_input(Op op, F f) const {
            for (const ir::OpRef& input : op->input_links()) f(input.get());
        }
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
