// The TensorFlow operator's plain part: the IR operator's vocabulary under the names the
// families use, and the rules over its typed fields that every TensorFlow operator shares.
// Plain C++; the operator class the host registers (OpsBase, with the fields the host
// shares by identity) is bind_operator_base.hpp's.
#pragma once

#include <cstdint>

#include "common/errors.hpp"
#include "ir/operator.hpp"

namespace npu::ops {

using ir::ConvFields;
using ir::F16_BYTES;
using ir::IoRole;
using ir::RefMode;
using ir::Shape;

// The element count of the value along the alias targets, or of the laid-out value that a
// layout let go (the commands still read its count). A value without numbers has no count.
inline int64_t value_count(ir::Operator& op) {
    ir::Operator& owner = op.value_owner();
    const ir::ValueSlot& value = owner.value_state.value;
    if (value.is_none()) {
        if (owner.released_count_ >= 0) return owner.released_count_;
        fail_type("object of type 'NoneType' has no len()");
    }
    if (const ir::Bulk* numbers = value.get()) return numbers->count();
    fail_type("[ERROR] " + owner.name_ + " holds no numbers to count");
}

}  // namespace npu::ops
