// Where an aliasing operator's tensor lives, read from the alias targets the IR operators
// hold (each operator's own link to the operator it aliases). Plain C++.
#pragma once

#include "ir/operator.hpp"

namespace npu::passes {

// The end of `op`'s reference chain: the operator that owns the tensor `op` aliases.
ir::Operator& tensor_owner(const ir::Operator& op);
// The operator whose buffer holds `op`'s tensor: the first of the chain that keeps its
// own value (OptiValueRef), else the operator `op` aliases directly.
ir::Operator& address_holder(const ir::Operator& op);

}  // namespace npu::passes
