// npu_compiler.d180.op_folds: the fusion patterns of the d180 compile driver.
#include "bind_op_folds.hpp"

using namespace npu;

// Importing the module runs this whole body, so an import of numpy, six, the operators or
// GraphEdit that fails makes this import fail too.
NPU_MODULE(op_folds, m) {
    m.doc() = "Fusion patterns of the d180 compile driver.";
    m.attr("np") = import("numpy");
    m.attr("b") = import("six").attr("b");
    m.attr("ops") = op_folds::ops_module();
    m.attr("GraphEdit") = op_folds::graph_edit();
    py::object base = folds::make_fold_base(m);
    op_folds::bind_biasadd_folds(m, base);
    op_folds::bind_dilation_folds(m, base);
    op_folds::bind_batch_norm_fold(m, base);
    op_folds::bind_selu_fold(m, base);
    // Each class is read back from the module by name, so the bind calls above must come first.
    py::list folds;
    for (const char* name : {"FoldMatMulBiasAdd", "FoldConv2DBiasAdd", "FoldDepthwiseConv2dBiasAdd",
                             "FoldConv2dDilation", "FoldDepthwiseConv2dDilation", "FoldFusedBatchNorm", "FoldFusedSubSelu"})
        folds.append(m.attr(name));
    m.attr("fold_class_list") = folds;
}
