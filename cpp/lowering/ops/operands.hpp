// What every operation lowering reads of its operator, whichever front end built it: an
// input by position, the shapes a step needs known, the refusal of compile-time inputs,
// shapes as the host prints them. Plain C++ over the IR operator.
#pragma once

#include <string>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "ir/operator.hpp"

namespace npu::lower::ops {

using ir::Shape;

// The bytes of a tensor of `s` in 16-bit elements.
inline int64_t bytes_of(const Shape& s) { return checked_mul(count_at_least_one(s), ir::F16_BYTES); }

// Row-major strides of a shape, in elements.
inline Shape strides_of(const Shape& s) {
    Shape st(s.size(), 1);
    for (size_t i = s.size(); i-- > 1;) st[i - 1] = checked_mul(st[i], s[i]);
    return st;
}

// "[1, 2, 2, 1]": a list of integers as the host prints it.
inline std::string ints_text(const Shape& v) { return list_text(v); }

// Input `index` of `op`; a missing one is refused, naming the operator.
inline ir::Operator& input_of(const ir::Operator& op, size_t index) {
    const std::vector<ir::Operator*> inputs = op.input_operators();
    if (index >= inputs.size())
        fail_index("[ERROR] " + op.name_ + " has " + std::to_string(inputs.size()) + " inputs, input " +
                   std::to_string(index) + " is missing");
    return *inputs[index];
}

// The shape of input `index`; a missing shape is an internal error (shape inference ran).
inline const Shape& input_shape(const ir::Operator& op, size_t index) {
    const auto& s = input_of(op, index).shape();
    if (!s) fail("[BUG] " + op.name_ + " input " + std::to_string(index) + " has no shape");
    return *s;
}

// An operator's shape where a step needs it known (gen_shape has run), following the
// shape's owner (ShapeValueRef aliases): a host that calls a step before gen_shape, or on
// an operator whose input has no shape, gets an error instead of a read of an empty optional.
inline const Shape& shape_of(ir::Operator& op) {
    const std::optional<Shape>& s = op.shape();
    if (!s) fail("[BUG] " + op.name_ + " has no shape yet");
    return *s;
}

// The operator's own shape field where a step needs it known (gen_shape has run): a host
// that calls a step before gen_shape gets an error instead of a read of an empty optional.
inline const Shape& own_shape(const ir::Operator& op) {
    if (!op.shape_) fail("[BUG] " + op.name_ + " has no shape yet");
    return *op.shape_;
}

// True when every input operator has a shape.
inline bool every_input_shaped(const ir::Operator& op) {
    for (ir::Operator* input : op.input_operators())
        if (!input->shape()) return false;
    return true;
}

// The compile-time value of `op` as its typed buffer; an operator that keeps its value in a
// form of its own gives its doubles.
inline ir::Bulk value_of(ir::Operator& op) {
    const ir::ValueSlot& slot = op.value_slot();
    if (slot.get()) return *slot.get();
    return ir::Bulk(op.values());
}

// True when every input's value is known at compile time.
inline bool inputs_prepared(const ir::Operator& op) {
    for (ir::Operator* input : op.input_operators())
        if (!input->is_content_prepared()) return false;
    return true;
}

// The hardware path computes these operators: constant inputs are refused in one line that
// names the operator, its words `what` and the cause.
inline void refuse_constant_inputs(const ir::Operator& op, const std::string& what) {
    if (!inputs_prepared(op)) return;
    std::string inputs;
    for (const ir::Operator* input : op.input_operators()) inputs += (inputs.empty() ? "" : ", ") + input->name_;
    fail("[ERROR] " + op.name_ + " " + what + ": every input (" + inputs + ") is a constant, and the NPU computes " +
         op.type_ + " of run-time data alone");
}

}  // namespace npu::lower::ops
