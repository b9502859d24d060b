// The operator factory's table: each operation type the TensorFlow front end compiles, the
// operator class that serves it, whether it is a type of the framework's graphs (false for
// the types only the compiler creates), its support note and whether its output may be a
// view of its input's bytes. Plain C++; bind_factory.cpp makes the host's OpsFactory from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ir/operator.hpp"

namespace npu::ops {

// Whether a kind's output is a copy of its input's bytes or a view of them, and which view:
// Skip, the input itself (its shape and values); Whole, the input's values in another shape;
// Part, values of its own that lie inside the input's block (a range of it where the range
// is contiguous, a permutation that moves no data). A view's readers reach its root's bytes
// through the reference chain the view makes, and the stream keys follow that chain: a kind
// marked here is read as a view by every rule that keys streams, with no list of kinds there.
enum class ViewForm { Copy, Skip, Whole, Part };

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
const char* view_form_name(ViewForm form);

// Makes `op` a view of `target`'s bytes, `offset_bytes` into them, in the form its kind's row
// gives (the reference mode each form reads through). A kind the table marks as a copy, or
// no kind of the table, is the compiler's fault ("[BUG] "): no kind becomes a view but by
// its row.
void view_by_kind(ir::Operator& op, ir::Operator& target, int64_t offset_bytes = 0);

}  // namespace npu::ops
