// The batch-norm fold of the d180 fold list.
#include "bind_op_folds.hpp"

namespace npu::op_folds {
namespace {

py::object replace_batch_norm(py::list graph_ops, py::object match_op, py::object reference_tracker) {
    return folds::fold_batch_norm_op(ops_module(), graph_ops, match_op, reference_tracker);
}

}  // namespace

void bind_batch_norm_fold(py::module_& m, py::handle base) {
    folds::make_batch_norm_fold_class(m, base, &replace_batch_norm);
}

}  // namespace npu::op_folds
