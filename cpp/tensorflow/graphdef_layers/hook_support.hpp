// What the TensorFlow families' hook bodies share over the IR operator: the operands the
// operation lowerings read (lowering/ops/operands.hpp), under the families' own names.
#pragma once

#include "lowering/ops/operands.hpp"

namespace npu::ops {

using ir::Shape;
using lower::ops::every_input_shaped;
using lower::ops::input_of;
using lower::ops::input_shape;
using lower::ops::inputs_prepared;
using lower::ops::ints_text;
using lower::ops::own_shape;
using lower::ops::refuse_constant_inputs;
using lower::ops::shape_of;

}  // namespace npu::ops
