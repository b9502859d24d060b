// The first generation's operator order (OpsBase.OPS_SEQUENCE) of one compile: a list of
// operator links. An operator's place (its `op_id`) is read from an index of the list,
// made again on the first read after an edit, never searched per read. Plain C++; each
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
    const Links& links() const { return links_; }
    std::vector<ir::Operator*> operators() const { return ir::operators_of(links_); }
    size_t size() const { return links_.size(); }
    // The list to edit; the index is made again on the next read.
    Links& edit() {
        stale_ = true;
        return links_;
    }
    void append(ir::Operator& op) {
        links_.emplace_back(&op);
        if (!stale_) index_.insert(&op, links_.size() - 1);  // an operator listed before keeps its first place
    }
    void insert(size_t at, ir::Operator& op) {
        if (at >= links_.size()) return append(op);
        links_.insert(links_.begin() + static_cast<std::ptrdiff_t>(at), ir::OpRef(&op));
        stale_ = true;
    }
    void clear() {
        links_.clear();
        index_.clear();
        stale_ = false;
    }
    // The first place of `op`; -1 when it is not listed.
    int64_t find(const ir::Operator& op) const {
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

    Links links_;
    mutable PointerMap<const ir::Operator, size_t> index_;
    mutable bool stale_ = false;
};

// The place of `op` in `order` (its `op_id`); "[BUG] " when it is not there.
inline int64_t place_in(const OperatorOrder& order, const ir::Operator& op) {
    const int64_t at = order.find(op);
    if (at < 0) fail_value("[BUG] " + op.name_ + " is not in OpsBase.OPS_SEQUENCE");
    return at;
}

}  // namespace npu::firstgen
