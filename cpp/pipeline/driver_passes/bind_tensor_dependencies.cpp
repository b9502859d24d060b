// Pruning and the tensor dependency maps.
#include "bind_driver_passes.hpp"

namespace npu::driver {

// A constant goes when each consumer has its content prepared and refers to it as NoRef or
// OptiValueRef; one with no consumers goes too. Nothing is removed here, the caller gets the set.
OpSet unused_constants(const OpList& ops) {
    OpSet gone;
    for (const Op& constant : const_operators(ops)) {
        bool needed = false;
        for (const Op& consumer : op::output_ops(constant)) {
            const RefKind kind = op::ref_kind(consumer);
            if (!op::content_prepared(consumer) || !(kind == RefKind::NoRef || kind == RefKind::OptiValueRef)) {
                needed = true;
                break;
            }
        }
        if (!needed) gone.add(constant);
    }
    return gone;
}

// All edges go in before the first merge, so a merge also covers reads made by operators later in
// the list.
void build_dependencies(const OpList& ops, Dependencies& dependencies, References& references) {
    for (const Op& o : ops)
        for (const Op& input : op::input_ops(o)) dependencies.add(o, input);
    for (const Op& o : ops)
        if (!op::owns_tensor(o)) dependencies.merge(references.target(o), o);
}

// Changes the dependency maps as it works. In a chain a, b, c where nothing reads c, taking c
// drops b's reader count from 1 to 0, which frees b and then a. Inputs, outputs and operators that
// own no tensor stay.
OpSet operators_without_readers(const OpList& ops, Dependencies& dependencies) {
    const OpSet listed(ops);
    OpSet gone;
    auto removable = [&](const Op& o) {
        if (!listed.has(o) || gone.has(o) || dependencies.reader_count(o) != 0) return false;
        const std::string role = op::io_type(o);
        return role != "separate_in" && role != "separate_out" && role != "out" && op::owns_tensor(o);
    };
    // An explicit stack: a removed operator's producers are looked at again at once, so a
    // chain of any length goes in one call.
    OpList stack;
    // Pushed in reverse, so operators are popped in list order.
    for (auto it = ops.rbegin(); it != ops.rend(); ++it)
        if (removable(*it)) stack.push_back(*it);
    while (!stack.empty()) {
        const Op o = stack.back();
        stack.pop_back();
        // Checked again because an operator can be on the stack twice; the second time it is
        // already in the set.
        if (!removable(o)) continue;
        gone.add(o);
        for (const Op& producer : dependencies.producers(o)) {
            dependencies.drop_reader(producer, o);
            if (removable(producer)) stack.push_back(producer);
        }
    }
    return gone;
}

}  // namespace npu::driver
