// What the TensorFlow families' hook bodies share over the IR operator: the operands the
// operation lowerings read (lowering/ops/operands.hpp), under the families' own names.
#pragma once

#include <string>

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

// The names of an operator's inputs, "a, b, c": a control input of the graph is an
// ordinary link here, so a count that is off is the model's fault, shown with them.
inline std::string input_names_text(const ir::Operator& op) {
    std::string names;
    for (size_t i = 0; i < op.input_operators().size(); ++i) names += (i ? ", " : "") + input_of(op, i).name_;
    return names;
}

}  // namespace npu::ops
