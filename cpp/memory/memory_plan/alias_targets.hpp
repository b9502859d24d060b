// Where an aliasing operator's tensor lives, read from the alias targets the IR operators
// hold (each operator's own link to the operator it aliases). Plain C++.
#pragma once

#include "common/pointer_map.hpp"
#include "ir/operator.hpp"

namespace npu::memory {

// The answers below for the operators of one pass that changes no alias target or mode:
// each answer found is kept for every operator its walk passed, and a later walk stops at
// the first of those, so a chain of N views costs N hops in all, not N per view.
class ChainWalks {
public:
    // The end of `op`'s reference chain: the operator that owns the tensor `op` aliases.
    ir::Operator& tensor_owner(const ir::Operator& op);
    // The operator whose buffer holds `op`'s tensor: the first of the chain that keeps its
    // own value (OptiValueRef), else the operator `op` aliases directly.
    ir::Operator& address_holder(const ir::Operator& op);

private:
    // From `op`'s target on, the first operator that `stops`, else the chain's end (or
    // null, without `end_if_none`); `found` keeps the answer for each operator passed.
    template <class Stops>
    ir::Operator* first_from(const ir::Operator& op, Stops stops, bool end_if_none,
                             PointerMap<const ir::Operator, ir::Operator*>& found);

    PointerMap<const ir::Operator, ir::Operator*> ends_, views_;
};

// One question each, for a caller that asks once.
ir::Operator& tensor_owner(const ir::Operator& op);
ir::Operator& address_holder(const ir::Operator& op);

}  // namespace npu::memory
