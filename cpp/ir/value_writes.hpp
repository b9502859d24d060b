// The write of an operator's own compile-time value: for the code that creates a constant
// (a front end's content step, its loader, its host edge's value field), never for lowering
// or folds, which read a constant's values and never change them (a fold that needs other
// values makes a constant of its own, or lays them into a stream of its own key). Lowering
// and the fusion stage do not include this header (tests/test_include_layers.py), and the
// key below is an incomplete type anywhere else, so a value write there does not build.
// A write reaches the operator's own value alone: a view of another operator's values
// (ir::Operator::owns_value false) cannot write them ("[BUG] ").
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "ir/operator.hpp"

namespace npu::ir {

class ValueWriteKey {};

// A new value of `op`'s own (none: None): its hardware form and size follow it.
inline void write_value(Operator& op, std::optional<Bulk> v, ValueSlot::View view = nullptr) {
    op.assign_value(ValueWriteKey{}, std::move(v), std::move(view));
}
// The value field of `state` itself, as it is given: no hardware form or size follows (a
// front end's converter that keeps those itself).
inline void write_value_field(ValueState& state, ValueSlot v) { state.set_value(ValueWriteKey{}, std::move(v)); }
// A new value of `op`'s own, as doubles, through the front end's form of it.
inline void write_values(Operator& op, std::vector<double> v) { op.set_values(ValueWriteKey{}, std::move(v)); }

}  // namespace npu::ir
