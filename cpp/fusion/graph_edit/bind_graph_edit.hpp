// Edits of the operator graph's edge lists: insert an operator after another,
// and put a fused operator in the place of a matched group.
//
// Every search an edit needs is made on copies of the lists first; the graph is
// only changed once all of them have succeeded, so a failed edit changes nothing.
#pragma once

#include "host/python_host.hpp"

namespace npu::graph_edit {

void append_op(py::object src_op, py::object op, bool is_separate);
void replace_ops(py::object ops, py::object input_ops, py::object output_ops, py::object fused_op);

}  // namespace npu::graph_edit
