// The first generation's operator order (OpsBase.OPS_SEQUENCE) of one compile: a list of
// operator links. An operator's place (its `op_id`) is read from an index of the list,
// made again on the first read after an edit, never searched per read; operators placed
// next to others are merged into the list on the next read. Plain C++; each
// compile graph owns one (compile_graph.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "common/errors.hpp"
#include "common/pointer_map.hpp"
#include "ir/operator.hpp"

namespace npu::firstgen {

class OperatorOrder {
public:
    using Links = std::vector<ir::OpRef>;
    const Links& links() const {
        settle();
        return links_;
    }
    std::vector<ir::Operator*> operators() const { return ir::operators_of(links()); }
    size_t size() const { return links().size(); }
    // The list to edit; the index is made again on the next read.
    Links& edit() {
        settle();
        stale_ = true;
        return links_;
    }
    void append(ir::Operator& op) {
        links_.emplace_back(&op);
        if (!stale_) index_.insert(&op, links_.size() - 1);  // an operator listed before keeps its first place
    }
    void insert(size_t at, ir::Operator& op) {
        settle();
        if (at >= links_.size()) return append(op);
        links_.insert(links_.begin() + static_cast<std::ptrdiff_t>(at), ir::OpRef(&op));
        stale_ = true;
    }
    // Places `op` right after (or before) the first place of `anchor`. The placement is kept
    // beside the list and merged into it on the next read, so an expansion that places n
    // operators next to others, one after another, costs O(n) in all rather than a pass over
    // the list each. "[BUG] " when `anchor` is not listed.
    void insert_next_to(const ir::Operator& anchor, ir::Operator& op, bool after) {
        if (!placed_.contains(&anchor)) {
            if (stale_) reindex();
            if (!index_.contains(&anchor)) fail_value("[BUG] " + anchor.name_ + " is not in OpsBase.OPS_SEQUENCE");
        }
        (after ? after_ : before_).insert(&anchor).first->emplace_back(&op);
        placed_.insert(&op, true);
    }
    void clear() {
        links_.clear();
        index_.clear();
        after_.clear();
        before_.clear();
        placed_.clear();
        stale_ = false;
    }
    // The first place of `op`; -1 when it is not listed.
    int64_t find(const ir::Operator& op) const {
        settle();
        if (stale_) reindex();
        const size_t* at = index_.find(&op);
        return at ? static_cast<int64_t>(*at) : -1;
    }

private:
    void reindex() const {
        index_.clear();
        index_.reserve(links_.size());
        for (size_t i = 0; i < links_.size(); ++i) index_.insert(links_[i].get(), i);
        stale_ = false;
    }

    // Merges the placements kept beside the list: each anchor's operators placed before it,
    // in the order they were placed, then the anchor, then those placed after it, the last
    // placed first (as each went right behind the anchor), each with its own placements
    // around it. An explicit stack: a run of operators each placed after the one before
    // nests as deep as it is long.
    void settle() const {
        if (placed_.empty()) return;
        struct Item {
            ir::OpRef op;
            bool expand;
        };
        Links merged;
        merged.reserve(links_.size() + placed_.size());
        std::vector<Item> stack;
        auto take = [](PointerMap<const ir::Operator, Links>& placements, const ir::Operator* anchor) {
            Links* found = placements.find(anchor);
            return found ? std::move(*found) : Links{};  // moved out: an anchor listed twice places once
        };
        for (const ir::OpRef& listed : links_) {
            stack.push_back({listed, true});
            while (!stack.empty()) {
                Item item = std::move(stack.back());
                stack.pop_back();
                if (!item.expand) {
                    merged.push_back(std::move(item.op));
                    continue;
                }
                Links behind = take(after_, item.op.get()), ahead = take(before_, item.op.get());
                for (ir::OpRef& a : behind) stack.push_back({std::move(a), true});
                stack.push_back({item.op, false});
                for (auto b = ahead.rbegin(); b != ahead.rend(); ++b) stack.push_back({std::move(*b), true});
            }
        }
        links_ = std::move(merged);
        after_.clear();
        before_.clear();
        placed_.clear();
        stale_ = true;
    }

    mutable Links links_;
    mutable PointerMap<const ir::Operator, size_t> index_;  // of `links_`, once settled
    mutable bool stale_ = false;
    // the placements not merged yet: by anchor, in the order placed; and what they place
    mutable PointerMap<const ir::Operator, Links> after_, before_;
    mutable PointerMap<const ir::Operator, bool> placed_;
};

// The place of `op` in `order` (its `op_id`); "[BUG] " when it is not there.
inline int64_t place_in(const OperatorOrder& order, const ir::Operator& op) {
    const int64_t at = order.find(op);
    if (at < 0) fail_value("[BUG] " + op.name_ + " is not in OpsBase.OPS_SEQUENCE");
    return at;
}

}  // namespace npu::firstgen
