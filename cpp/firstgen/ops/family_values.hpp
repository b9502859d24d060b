// What the element-wise families' plain hooks share of the values: an input's value as a
// buffer, and a computed value kept as the operator's content. Names are called qualified
// (`family::`), since the unity build puts several sources in one unit. Plain C++.
#pragma once

#include "ir/value_writes.hpp"
#include "op_protocol.hpp"
#include "value_forms.hpp"

namespace npu::firstgen::family {

// The value `input` shows as a buffer (a host number or list read as doubles).
inline ir::Bulk bulk_of(Operator& op, Operator& input) {
    if (const ir::Bulk* b = shown_value(input).get()) return *b;
    return ir::Bulk(numbers_of(shown_value(input), op.name_));
}

// A computed value kept as the operator's content, flat, and the operator marked prepared.
inline void keep_value(Operator& op, const ir::Bulk& value) {
    ir::write_value_field(op.value_state, kept_form(flat(value)));
    op.is_content_prepared_ = true;
}

}  // namespace npu::firstgen::family
