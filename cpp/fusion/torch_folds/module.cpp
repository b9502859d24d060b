// npu_compiler.v150.torch_folds: the fusion patterns of the PyTorch compile driver.
#include "bind_torch_folds.hpp"

using namespace npu;

NPU_MODULE(torch_folds, m) {
    m.doc() = "Fusion patterns of the PyTorch compile driver.";
    m.attr("np") = import("numpy");
    m.attr("torch_layers") = torch_folds::layers();
    m.attr("get_shape_num") = import("npu_compiler.v150.numeric_support").attr("get_shape_num");
    // The base has to exist before the bind calls, which all take it.
    py::object base = folds::make_record_fold_base(m);
    torch_folds::bind_matmul_bias_fold(m, base);
    torch_folds::bind_batch_norm_fold(m, base);
    torch_folds::bind_slice_fold(m, base);
    py::list fused;
    for (const char* name : {"FoldMatMulBiasAdd", "FoldFusedBatchNorm", "FoldSlice"}) fused.append(m.attr(name));
    m.attr("fused_class_list") = fused;
    // The quantised list holds the same MatMul class object as the list above, without the
    // batch-norm and slice folds.
    py::list quant;
    quant.append(m.attr("FoldMatMulBiasAdd"));
    m.attr("quant_fold_class_list") = quant;
}
