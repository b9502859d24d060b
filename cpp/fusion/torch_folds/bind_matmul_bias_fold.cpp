// FoldMatMulBiasAdd: a MatMul by a constant weight whose one reader adds a constant bias of
// one value per output channel becomes one MatMulBiasAdd, named like the Add.
#include "bind_torch_folds.hpp"

namespace npu::torch_folds {
namespace {

// All tests come before the first relink, so a match that is turned down leaves the graph as it
// was.
void fold_matmul_bias(py::list graph_ops, py::object match_op, py::object outputs) {
    py::object add = match_op;
    py::object matmul = host_at(add, 0);
    py::object data = host_at(matmul, 0), weight = host_at(matmul, 1), bias = host_at(add, 1);
    // The pattern accepts any operator as weight and bias, so the constant test has to be made
    // here.
    if (operator_of(weight).type_ != "Const" || operator_of(bias).type_ != "Const") return;
    // Another reader would still need the product without the bias, which is gone once the MatMul
    // is removed below.
    if (operator_of(matmul).output_operators().size() != 1) return;
    // A weight of [768, 3072] takes a bias of [3072] or [1, 3072], since only the element count is
    // compared; a bias of [1] is turned down.
    if (!folds::bias_fits_weight(record_shape(outputs, name_of(weight)), record_shape(outputs, name_of(bias)))) return;
    py::object attrs = attrs_of(matmul);
    py::list names;
    for (py::handle in : {data, weight, bias}) names.append(py::str(name_of(in)));
    py::object fused = create_op("MatMulBiasAdd", name_of(add), names, attrs);
    attrs_of(fused)["op_torch_shape"] = item(attrs, "op_torch_shape");
    replace_reader(data, matmul, fused);
    replace_reader(weight, matmul, fused);
    // The bias lists the Add as its reader, not the MatMul; naming the wrong one makes
    // replace_reader fail.
    replace_reader(bias, add, fused);
    set_inputs(fused, {data, weight, bias});
    take_over_consumers(operator_of(add), fused);
    replace_in_list(graph_ops, add, fused);
    folds::remove_op(graph_ops, matmul);
}

}  // namespace

void bind_matmul_bias_fold(py::module_& m, py::handle base) {
    py::object any = folds::any_op();
    folds::make_record_fold_class(m, base, "FoldMatMulBiasAdd",
                                  folds::node("Add", {folds::node("MatMul", {any, any}), any}), nullptr,
                                  fold_matmul_bias);
}

}  // namespace npu::torch_folds
