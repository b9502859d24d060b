// What the TensorFlow families' hook bodies share over the IR operator: the operands the
// operation lowerings read (lowering/ops/operands.hpp), under the families' own names.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors.hpp"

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

// "1 input", "2 inputs".
inline std::string inputs_counted(int64_t count) {
    return std::to_string(count) + (count == 1 ? " input" : " inputs");
}

// Refuses an operator of `type` whose input count is not the `takes` its operation reads
// (`at_least`: no fewer), with the inputs it has: a control input of the node links as an
// input too, so a node with one has one input more than its operation takes.
[[noreturn]] inline void refuse_input_count(const ir::Operator& op, const std::string& type, int64_t takes,
                                            bool at_least = false) {
    const int64_t count = static_cast<int64_t>(op.input_operators().size());
    fail("[ERROR] " + op.name_ + " " + type + " input_ops error: " + inputs_counted(count) +
         (count ? " (" + input_names_text(op) + ")" : "") + ", where " + type + " reads " + (at_least ? "at least " : "") +
         inputs_counted(takes) + (count > takes ? "; a control input of the node counts as an input" : ""));
}

// The same check: refused unless `op` has `takes` inputs (`at_least`: no fewer).
inline void require_input_count(const ir::Operator& op, const std::string& type, int64_t takes, bool at_least = false) {
    const int64_t count = static_cast<int64_t>(op.input_operators().size());
    if (at_least ? count < takes : count != takes) refuse_input_count(op, type, takes, at_least);
}

}  // namespace npu::ops
