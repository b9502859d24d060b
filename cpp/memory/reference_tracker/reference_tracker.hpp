// ReferenceTracker: for every operator that aliases another operator's tensor,
// its reference chain (nearest first, ending with the owner). The chains live in
// the host dict `ref_ops`, an attribute of the instance keyed by the operators; an
// IR operator's alias target (what its fields forward to, in C++) is set with them.
#pragma once

#include "common/pyhost.hpp"
#include "common/ir_host.hpp"

namespace npu::reference {

// The walks stop at these modes; they are read from each operator at query time.
struct StopModes {
    ir::RefMode value_ref = ir::RefMode::ValueRef;
    ir::RefMode opti_value_ref = ir::RefMode::OptiValueRef;
};

void init(py::object self);
void add_op(py::object self, py::object op, py::object input_op);
py::object get_target_op(py::object self, py::object op);
py::object get_prev_target_op(py::object self, py::object op);
py::object get_target_shape_op(py::object self, py::object op, const StopModes& modes);
py::object get_target_attribute_op(py::object self, py::object op, const StopModes& modes);
py::list get_ref_ops(py::object self, py::object op);
int64_t get_value_mode_ref_num(py::object self, py::object target_op, const StopModes& modes);
void replace_op(py::object self, py::object dst_op, py::object src_op);

}  // namespace npu::reference
