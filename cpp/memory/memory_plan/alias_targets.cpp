#include "alias_targets.hpp"

#include <string>
#include <vector>

namespace npu::memory {
namespace {

ir::Operator& first_target(const ir::Operator& op) {
    ir::Operator* target = op.alias_target();
    if (!target) fail("[BUG] " + op.name_ + " aliases another operator's tensor, but names no target");
    return *target;
}

}  // namespace

template <class Stops>
ir::Operator* ChainWalks::first_from(const ir::Operator& op, Stops stops, bool end_if_none,
                                     PointerMap<const ir::Operator, ir::Operator*>& found) {
    std::vector<ir::Operator*> passed;
    ir::Operator* answer = nullptr;
    for (ir::Operator* at = &first_target(op);; at = at->alias_target()) {
        if (passed.size() > ir::Operator::MAX_ALIAS_HOPS)
            fail("[BUG] the reference chain of " + op.name_ + " does not end");
        if (ir::Operator* const* known = found.find(at)) {
            answer = *known;
            break;
        }
        passed.push_back(at);
        if (stops(*at)) {
            answer = at;
            break;
        }
        if (!at->alias_target()) {
            answer = end_if_none ? at : nullptr;
            break;
        }
    }
    for (ir::Operator* at : passed) found.assign(at, answer);
    return answer;
}

ir::Operator& ChainWalks::tensor_owner(const ir::Operator& op) {
    return *first_from(op, [](const ir::Operator&) { return false; }, true, ends_);
}

ir::Operator& ChainWalks::address_holder(const ir::Operator& op) {
    ir::Operator* view = first_from(
        op, [](const ir::Operator& t) { return t.ref_mode == ir::RefMode::OptiValueRef; }, false, views_);
    return view ? *view : first_target(op);
}

ir::Operator& tensor_owner(const ir::Operator& op) { return ChainWalks().tensor_owner(op); }
ir::Operator& address_holder(const ir::Operator& op) { return ChainWalks().address_holder(op); }

}  // namespace npu::memory
