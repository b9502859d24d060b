// The fold classes of op_folds, defined by module.cpp in the module's order.
#pragma once

#include "fusion/graphdef_folds/bind_fold_support.hpp"

namespace npu::op_folds {

// The modules the folds reach, by this generation's names.
inline py::module_ ops_module() { return import("npu_compiler.d180.ops"); }
inline py::object graph_edit() { return import("npu_compiler.d180.graph_edit").attr("GraphEdit"); }

void bind_biasadd_folds(py::module_& m, py::handle base);
void bind_dilation_folds(py::module_& m, py::handle base);
void bind_batch_norm_fold(py::module_& m, py::handle base);
void bind_selu_fold(py::module_& m, py::handle base);

}  // namespace npu::op_folds
