// The first generation's operator order (OpsBase.OPS_SEQUENCE) of one compile: a list of
// operator links. An operator's place (its `op_id`) is read from an index of the list,
// made again on the first read after an edit, never searched per read. Operators placed
// next to another (an expansion's parts) wait beside their anchor and join the list in
// one pass at the next read, so a run of placements costs the list's length once, not
// once each. Plain C++; each compile graph owns one (compile_graph.hpp).
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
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
    size_t size() const { return links_.size() + waiting_; }
    // The list to edit; the index is made again on the next read.
    Links& edit() {
        settle();
        stale_ = members_stale_ = true;
        return links_;
    }
    void append(ir::Operator& op) {
        settle();
        links_.emplace_back(&op);
        if (!stale_) index_.insert(&op, links_.size() - 1);  // an operator listed before keeps its first place
        note_member(op);
    }
    void insert(size_t at, ir::Operator& op) {
        settle();
        if (at >= links_.size()) return append(op);
        links_.insert(links_.begin() + static_cast<std::ptrdiff_t>(at), ir::OpRef(&op));
        stale_ = true;
        note_member(op);
    }
    // Places `op` right after (or before) `anchor`, as `insert` at the anchor's first place
    // (+1 after) would: the later of two operators placed after one anchor stands nearer to
    // it, of two placed before it the later stands nearer too. The anchor must be listed,
    // or wait itself beside a listed one; "[BUG] " otherwise, the order unchanged.
    void place_next_to(ir::Operator& anchor, ir::Operator& op, bool after) {
        if (!listed(anchor)) fail_value("[BUG] " + anchor.name_ + " is not in OpsBase.OPS_SEQUENCE");
        note_member(op);
        Beside& beside = *waiting_beside_.insert(&anchor).first;
        if (after) beside.after.insert(beside.after.begin(), ir::OpRef(&op));
        else beside.before.emplace_back(&op);
        ++waiting_;
    }
    void clear() {
        links_.clear();
        index_.clear();
        waiting_beside_.clear();
        waiting_ = 0;
        stale_ = false;
        members_.clear();
        members_stale_ = false;
    }
    // The first place of `op`; -1 when it is not listed.
    int64_t find(const ir::Operator& op) const {
        settle();
        if (stale_) reindex();
        const size_t* at = index_.find(&op);
        return at ? static_cast<int64_t>(*at) : -1;
    }

private:
    // Whether `op` is listed or waits beside a listed operator.
    bool listed(const ir::Operator& op) const {
        if (members_stale_) {
            members_.clear();
            for (const ir::OpRef& link : links_) members_.insert(link.get(), true);
            members_stale_ = false;
        }
        return members_.find(&op) != nullptr;
    }
    void note_member(const ir::Operator& op) {
        if (!members_stale_) members_.insert(&op, true);
    }

    struct Beside {
        Links before, after;
    };

    // The waiting operators joined into the list beside their anchors, in one pass.
    void settle() const {
        if (!waiting_) return;
        Links merged;
        merged.reserve(links_.size() + waiting_);
        size_t placed = 0;
        std::deque<Beside> taken;  // each anchor's neighbours, taken once (an anchor may be listed twice)
        std::vector<std::pair<const ir::OpRef*, bool>> stack;  // (link, its neighbours taken)
        for (const ir::OpRef& link : links_) {
            stack.emplace_back(&link, false);
            while (!stack.empty()) {
                auto [at, expanded] = stack.back();
                stack.pop_back();
                Beside* beside = expanded ? nullptr : waiting_beside_.find(at->get());
                if (!beside || (beside->before.empty() && beside->after.empty())) {
                    merged.push_back(*at);
                    continue;
                }
                Beside& mine = taken.emplace_back(std::move(*beside));
                *beside = Beside{};
                placed += mine.before.size() + mine.after.size();
                // those before it, itself, those after it: pushed in reverse
                for (auto it = mine.after.rbegin(); it != mine.after.rend(); ++it) stack.emplace_back(&*it, false);
                stack.emplace_back(at, true);
                for (auto it = mine.before.rbegin(); it != mine.before.rend(); ++it) stack.emplace_back(&*it, false);
            }
        }
        if (placed != waiting_) fail("[BUG] an operator was placed next to one that is not in OpsBase.OPS_SEQUENCE");
        links_.swap(merged);
        waiting_beside_.clear();
        waiting_ = 0;
        stale_ = true;
    }
    void reindex() const {
        index_.clear();
        index_.reserve(links_.size());
        for (size_t i = 0; i < links_.size(); ++i) index_.insert(links_[i].get(), i);
        stale_ = false;
    }

    mutable Links links_;
    mutable PointerMap<const ir::Operator, size_t> index_;
    mutable PointerMap<const ir::Operator, Beside> waiting_beside_;
    mutable PointerMap<const ir::Operator, bool> members_;  // the listed and the waiting
    mutable size_t waiting_ = 0;
    mutable bool stale_ = false, members_stale_ = false;
};

// The place of `op` in `order` (its `op_id`); "[BUG] " when it is not there.
inline int64_t place_in(const OperatorOrder& order, const ir::Operator& op) {
    const int64_t at = order.find(op);
    if (at < 0) fail_value("[BUG] " + op.name_ + " is not in OpsBase.OPS_SEQUENCE");
    return at;
}

}  // namespace npu::firstgen
