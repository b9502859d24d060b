// DependencyTracker: which operator outputs each operator reads, and inversely
// which operators read each output. The two maps are host dicts kept in the
// instance's own attributes (`_dependency_map`, `_inv_dependency_map`), keyed by
// the operator objects; their lists are handed out live.
#pragma once

#include <string>

#include "common/pyhost.hpp"

namespace npu::dependency {

void init(py::object self);
void add_op(py::object self, py::object op, py::object dep_op);
py::list get_dep_ops(py::object self, py::object op);
py::list get_inv_dep_ops(py::object self, py::object op);
// Folds the alias `src_op` into its target `dst_op` in both maps.
void merge_op(py::object self, py::object dst_op, py::object src_op);
std::string to_text(py::object self);

}  // namespace npu::dependency
