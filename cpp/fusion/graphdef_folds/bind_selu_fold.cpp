// The SELU negative-branch fold of the TensorFlow path (bind_fold_support.hpp): a split
// SELU computes
//   f(x) = scale * relu(x) - (-scale * alpha) * (exp(-relu(-x)) - 1),
// and its negative branch becomes one SeluNeg operator.
#include "bind_folds.hpp"

namespace npu::graphdef_folds {
namespace {

py::object replace_selu(py::list graph_ops, py::object match_op, py::object reference_tracker) {
    return folds::fold_selu_chain(layers(), graph_ops, match_op, reference_tracker);
}

}  // namespace

void bind_selu_fold(py::module_& m, py::handle base) { folds::make_selu_fold_class(m, base, &replace_selu); }

}  // namespace npu::graphdef_folds
