#include "alias_targets.hpp"

#include <string>

namespace npu::passes {
namespace {

ir::Operator& first_target(const ir::Operator& op) {
    ir::Operator* target = op.alias_target();
    if (!target) fail("[BUG] " + op.name_ + " aliases another operator's tensor, but names no target");
    return *target;
}

// Calls `visit` on each operator of `op`'s chain, nearest first, until it answers true;
// answers the operator it stopped at, else the chain's end.
template <class Visit>
ir::Operator& walk(const ir::Operator& op, Visit visit) {
    ir::Operator* at = &first_target(op);
    for (size_t hops = 0;; ++hops) {
        if (hops > ir::Operator::MAX_ALIAS_HOPS) fail("[BUG] the reference chain of " + op.name_ + " does not end");
        if (visit(*at)) return *at;
        ir::Operator* next = at->alias_target();
        if (!next) return *at;
        at = next;
    }
}

}  // namespace

ir::Operator& tensor_owner(const ir::Operator& op) {
    return walk(op, [](const ir::Operator&) { return false; });
}

ir::Operator& address_holder(const ir::Operator& op) {
    ir::Operator& holder = walk(op, [](const ir::Operator& t) { return t.ref_mode == ir::RefMode::OptiValueRef; });
    return holder.ref_mode == ir::RefMode::OptiValueRef ? holder : first_target(op);
}

}  // namespace npu::passes
