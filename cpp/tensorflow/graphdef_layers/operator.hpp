// The TensorFlow operator's plain part: the IR operator's vocabulary under the names the
// families use (the rules over its typed fields are the IR's and the lowering's). Plain
// C++; the operator class the host registers (OpsBase, with the fields the host shares by
// identity) is bind_operator_base.hpp's.
#pragma once

#include "ir/operator.hpp"

namespace npu::ops {

using ir::ConvFields;
using ir::F16_BYTES;
using ir::IoRole;
using ir::RefMode;
using ir::Shape;

}  // namespace npu::ops
