// The batch-norm fold of the TensorFlow path: a five-input FusedBatchNorm reads its
// data and a folded scale and offset. Batch norms named in Config.EXCLUDE_FUSE_BN_OPS
// are left as they are (they then compute from all four parameters).
#include "bind_folds.hpp"

namespace npu::graphdef_folds {
namespace {

bool excluded(const std::string& name) {
    py::object names = config_attr("EXCLUDE_FUSE_BN_OPS");
    if (names.is_none()) return false;
    for (py::handle n : names)
        if (py::str(n).cast<std::string>() == name) return true;
    return false;
}

py::object replace_batch_norm(py::list graph_ops, py::object match_op, py::object reference_tracker) {
    if (excluded(ir_operator(match_op).name_)) return py::none();
    return folds::fold_batch_norm_op(layers(), graph_ops, match_op, reference_tracker);
}

}  // namespace

void bind_batch_norm_fold(py::module_& m, py::handle base) {
    folds::make_batch_norm_fold_class(m, base, &replace_batch_norm);
}

}  // namespace npu::graphdef_folds
