// The device-following planner's assignment: which open group each operator joins, when
// the groups of its inputs merge, and the group numbers its operators end with. Plain C++
// over a host that owns the groups and the operators (see `GroupPlanHost` below).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/pointer_map.hpp"
#include "group_order.hpp"

namespace npu::firstgen {

// What `GroupPlan<Host>` asks of its host, with `G = Host::Group` a group (a copyable
// handle) and `Op = Host::Op` an operator (a copyable, hashable handle):
//   int64_t number(const G&)                  the group's number
//   size_t size(const G&)                     how many operators it holds
//   bool ends_with(const G&, Op)              whether `Op` is its last operator
//   bool continues(const G&, Op)              whether `Op` may join it (open, same device)
//   template <class F> void members(const G&, F)  calls F(Op) for each operator it holds
//   G make_group()                            a new empty group with a new number
//   G join(const std::vector<G>&, size_t larger)  a new group (new number, the first's
//       device) holding the groups' operators in their order; the operators of
//       groups[larger] move over without a copy and the others are put before or after
//       them, so the cost is that of the smaller groups
//   void add(const G&, Op)                    admits `Op` into the group (may fail)
//   template <class F> void for_each_input(Op, F)  calls F(Op) for each input operator,
//       in order
//   bool joins_loop(Op)                       whether the operator may read a later one (a
//       while loop's Merge reads its back edge), an input in no group yet passed over
//   int64_t carried_number(Op)                the group number the operator carries
//   void set_number(Op, int64_t)              writes it
//
// An input operator's group is the first open group of the number the operator carries.
// Writing every member's new number at each merge would cost the size of the merged group,
// so during an assignment the numbers live here: an operator joined or moved by this plan
// has its group's slot, and a merge renumbers the slot of the larger group (which keeps
// its members) and moves only the smaller groups' members. `write_numbers` puts the final
// numbers on the operators.
// Each operator's slot: an operator given by its address is keyed in one flat table
// (PointerMap), any other handle in a hash map.
template <class Op, bool = std::is_pointer_v<Op>>
class SlotMap {
public:
    const size_t* find(Op op) const {
        auto it = map_.find(op);
        return it == map_.end() ? nullptr : &it->second;
    }
    void assign(Op op, size_t slot) { map_[op] = slot; }
    template <class F>
    void for_each(F f) const {
        for (const auto& [op, slot] : map_) f(op, slot);
    }

private:
    std::unordered_map<Op, size_t> map_;
};

template <class Op>
class SlotMap<Op, true> {
public:
    const size_t* find(Op op) const { return map_.find(op); }
    void assign(Op op, size_t slot) { map_.assign(op, slot); }
    template <class F>
    void for_each(F f) const {
        map_.for_each(f);
    }

private:
    PointerMap<std::remove_pointer_t<Op>, size_t> map_;
};

template <class Host>
class GroupPlan {
public:
    using G = typename Host::Group;
    using Op = typename Host::Op;

    explicit GroupPlan(Host& host) : host_(host) {}

    // Adds an already open group at the back of the list (its members keep the numbers they
    // carry until the group merges).
    void open(G group) { push(new_slot(std::move(group), false)); }

    // Puts `op` into a group: the single open input group it continues, the merge of several
    // it continues, or a new group; that group moves to the back of the list.
    void assign(Op op) {
        found_.clear();
        places_.clear();
        host_.for_each_input(op, [&](Op input) {
            std::optional<Handle> place = order_.first(number_of(input));
            // a while loop's back edge: the Merge reads a copy that runs later, in no group yet
            if (!place && number_of(input) == -1 && host_.joins_loop(op)) return;
            if (!place) fail("[BUG] get input op group error: IndexError('list index out of range')");
            const size_t slot = order_.at(*place);
            if (!host_.ends_with(slots_[slot].group, input)) fail("[BUG] last group op is not equal to input_op");
            // an input read at several positions continues (or merges) its group once
            if (std::find(found_.begin(), found_.end(), slot) != found_.end()) return;
            found_.push_back(slot);
            places_.push_back(*place);
        });
        merging_.clear();
        for (size_t k = 0; k < found_.size(); ++k) {
            if (!host_.continues(slots_[found_[k]].group, op)) continue;
            merging_.push_back(found_[k]);
            order_.erase(places_[k]);
        }
        size_t receiving;
        if (merging_.empty())
            receiving = new_slot(host_.make_group(), true);
        else if (merging_.size() == 1)
            receiving = merging_[0];
        else
            receiving = merge(merging_);
        push(receiving);
        host_.add(slots_[receiving].group, op);
        slot_of_.assign(op, receiving);
    }

    // The open groups in list order.
    template <class F>
    void for_each_open(F f) const {
        order_.for_each([&](int64_t, size_t slot) { f(slots_[slot].group); });
    }

    // Writes each operator this plan joined or moved the number of the group it is in.
    void write_numbers() {
        slot_of_.for_each([&](Op op, size_t slot) { host_.set_number(op, slots_[slot].number); });
    }

private:
    using Handle = typename GroupOrder<size_t>::Handle;
    struct Slot {
        G group;
        int64_t number;
        bool members_known;  // every member is in `slot_of_`
    };

    size_t new_slot(G group, bool empty) {
        const int64_t number = host_.number(group);
        slots_.push_back(Slot{std::move(group), number, empty});
        return slots_.size() - 1;
    }

    void push(size_t slot) { order_.push_back(slots_[slot].number, slot); }

    int64_t number_of(Op op) const {
        const size_t* slot = slot_of_.find(op);
        return slot ? slots_[*slot].number : host_.carried_number(op);
    }

    void take_members(size_t from, size_t into) {
        host_.members(slots_[from].group, [&](Op member) { slot_of_.assign(member, into); });
    }

    // The groups of `merging` (already out of the list) into one new group, built in the
    // slot of the largest (the first of the largest), whose members stay where they are.
    size_t merge(const std::vector<size_t>& merging) {
        std::vector<G> groups;
        size_t larger = 0;
        for (size_t k = 0; k < merging.size(); ++k) {
            groups.push_back(slots_[merging[k]].group);
            if (host_.size(groups[k]) > host_.size(groups[larger])) larger = k;
        }
        const size_t into = merging[larger];
        if (!slots_[into].members_known) take_members(into, into);
        for (size_t k = 0; k < merging.size(); ++k)
            if (k != larger) take_members(merging[k], into);
        Slot& slot = slots_[into];
        slot.group = host_.join(groups, larger);
        slot.number = host_.number(slot.group);
        slot.members_known = true;
        return into;
    }

    Host& host_;
    std::vector<Slot> slots_;
    GroupOrder<size_t> order_;
    SlotMap<Op> slot_of_;
    // `assign`'s lists of one operator's input groups, kept so that their room is reused
    std::vector<size_t> found_, merging_;
    std::vector<Handle> places_;
};

}  // namespace npu::firstgen
