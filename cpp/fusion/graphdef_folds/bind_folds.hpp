// The fold classes of graphdef_folds, defined by module.cpp in the module's order.
#pragma once

#include "fusion/graphdef_folds/bind_fold_support.hpp"

namespace npu::graphdef_folds {

// The modules the folds reach, by this generation's names.
inline py::module_ layers() { return import("npu_compiler.v120.graphdef_layers"); }
inline py::object graph_edit() { return import("npu_compiler.v120.graph_edit").attr("GraphEdit"); }

void bind_biasadd_folds(py::module_& m, py::handle base);
void bind_batch_norm_fold(py::module_& m, py::handle base);
void bind_selu_fold(py::module_& m, py::handle base);

}  // namespace npu::graphdef_folds
