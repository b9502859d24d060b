// The SELU negative-branch fold of the d180 fold list (bind_fold_support.hpp): the load
// splits every float Selu, and the negative branch becomes one SeluNeg operator.
#include "bind_op_folds.hpp"

namespace npu::op_folds {
namespace {

py::object replace_selu(py::list graph_ops, py::object match_op, py::object reference_tracker) {
    return folds::fold_selu_chain(ops_module(), graph_ops, match_op, reference_tracker);
}

}  // namespace

void bind_selu_fold(py::module_& m, py::handle base) { folds::make_selu_fold_class(m, base, &replace_selu); }

}  // namespace npu::op_folds
