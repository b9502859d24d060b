// The operator factory's table: each operation type the TensorFlow front end compiles, the
// operator class that serves it, whether it is a type of the framework's graphs (false for
// the types only the compiler creates), its support note and whether its output may be a
// view of its input's bytes. Plain C++; bind_factory.cpp makes the host's OpsFactory from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ir/operator.hpp"
#include "ir/view_form.hpp"

namespace npu::ops {

// The view column (ir/view_form.hpp): whether a kind's output is a copy or a view of its
// input's bytes, read by view_by_kind and, through the chains views make, by the stream keys.
using ir::ViewForm;

struct OpTypeRow {
    const char* type;
    const char* op_class;
    bool is_tf_op;
    const char* note;  // with the engines' limits as {names} (common/hardware_limits.hpp)
    ViewForm view = ViewForm::Copy;
};

// The rows in table order: the graph operation types, then the types only the compiler creates.
const std::vector<OpTypeRow>& op_type_rows();

// The row's note with the engines' limits written in; a note of several lines joins them
// with one line feed.
std::string support_note(const OpTypeRow& row);

// The row of `type` (none: no kind of the table).
const OpTypeRow* op_type_row(const std::string& type);
// The view column's word for the host (OpsFactory.VIEW_FORMS: "skip", "whole", "part"; "" for a copy).
using ir::view_form_name;

// Makes `op` a view of `target`'s bytes, `offset_bytes` into them, in the form its kind's row
// gives (the reference mode each form reads through). A kind the table marks as a copy, or
// no kind of the table, is the compiler's fault ("[BUG] "): no kind becomes a view but by
// its row.
void view_by_kind(ir::Operator& op, ir::Operator& target, int64_t offset_bytes = 0);

}  // namespace npu::ops
